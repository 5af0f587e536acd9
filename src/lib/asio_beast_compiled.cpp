// Asio's and Beast's own functions, compiled once for the whole program. Every unit is built with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (see the top-level build),
// so none of them compiles these again: with the sanitizers' instrumentation that repetition was
// a large share of the build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

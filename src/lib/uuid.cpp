/*
 * Makes random identifiers from a generator kept per thread, so callers need no lock.
 */
#include "lib/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kestrel {

std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace kestrel

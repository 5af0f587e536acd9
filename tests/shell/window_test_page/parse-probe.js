// What a classic script at the top of the document sees, before any module has run. A file of
// its own: the page's policy runs no inline script.
window.hostAtParse = typeof window.hostPageApi;

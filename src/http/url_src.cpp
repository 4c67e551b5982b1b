// Boost.URL in its header-only form: this is the one translation unit that
// carries its compiled part.
#include <boost/url/src.hpp>

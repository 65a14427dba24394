// Beast's implementation (BOOST_BEAST_SEPARATE_COMPILATION), compiled once.
#include <boost/beast/src.hpp>

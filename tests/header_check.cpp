// The public header must compile alone as strict C++.
#include <velmora_tavrin.h>

int tav_header_check_cxx() { return tav_on == nullptr; }

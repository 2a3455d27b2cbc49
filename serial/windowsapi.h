#pragma once

// <windows.h> as this program includes it: without the parts it never uses, and without
// the min and max macros, which would hide std::min and std::max. The C++ library may
// have defined either switch already, depending on what came first.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The format drivers that are part of this build. A driver is wired in as soon
// as its header exists; KEYSCOPE_HAVE_<FMT> tells which ones are.
#pragma once

#if __has_include("engine/cdx/cdx.h")
#include "engine/cdx/cdx.h"
#define KEYSCOPE_HAVE_CDX 1
#else
#define KEYSCOPE_HAVE_CDX 0
#endif
#if __has_include("engine/ndx/ndx.h")
#include "engine/ndx/ndx.h"
#define KEYSCOPE_HAVE_NDX 1
#else
#define KEYSCOPE_HAVE_NDX 0
#endif
#if __has_include("engine/mdx/mdx.h")
#include "engine/mdx/mdx.h"
#define KEYSCOPE_HAVE_MDX 1
#else
#define KEYSCOPE_HAVE_MDX 0
#endif
#if __has_include("engine/ntx/ntx.h")
#include "engine/ntx/ntx.h"
#define KEYSCOPE_HAVE_NTX 1
#else
#define KEYSCOPE_HAVE_NTX 0
#endif

// The four format drivers, for the parts of app/inspect that open files.
#pragma once

#include "engine/cdx/cdx.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"

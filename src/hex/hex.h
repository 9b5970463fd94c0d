// Intel HEX files: the line reader, the loose decoder that programming and verification use, the
// strict one of the file check, address records and the flash window the image is laid into.
#pragma once

#include "hex_check.h"
#include "hex_image.h"
#include "hex_line.h"

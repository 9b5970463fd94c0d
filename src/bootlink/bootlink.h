// The bootloader protocol: the CRC, the boot frame, the report transport, erase, programming and
// verification.
#pragma once

#include "crc16.h"
#include "flash.h"
#include "frame.h"
#include "transport.h"
#include "verify.h"

/*
 * The one hooks table; each entry null until filled.
 */
#include "core/vhooks.h"

thooks hooks;

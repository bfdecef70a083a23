#include "eventloop/vlinklist.h"

// Out of line so the node classes' virtual tables live in this unit.
tlinklist::~tlinklist() = default;

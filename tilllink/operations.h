// The library's ten operations, numbered for the tables that fault
// injection and the trace use.  Made from the one list in tilllink.h.
#pragma once

#include "tilllink.h"

namespace ops {

#define TILLLINK_OP_ENUM(name, record_size) name,
enum Op { TILLLINK_OPERATIONS(TILLLINK_OP_ENUM) count };
#undef TILLLINK_OP_ENUM

// Names as callers write them, indexed by Op.
#define TILLLINK_OP_NAME(name, record_size) #name,
constexpr const char *names[count] = {TILLLINK_OPERATIONS(TILLLINK_OP_NAME)};
#undef TILLLINK_OP_NAME

} // namespace ops

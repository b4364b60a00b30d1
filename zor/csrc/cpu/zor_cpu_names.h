// Names that arrive from outside (the environment, Python strings) as shown
// in messages.
#pragma once

#include <string>

namespace zor_cpu {

// The name as it is when it is printable UTF-8; otherwise every byte that is
// not part of a well-formed character, and every control character (NUL
// included), is shown as \xHH. A message must stay valid text: Python decodes
// it as UTF-8, and a C string would end at an embedded NUL.
std::string printable_name(const std::string& name);

}  // namespace zor_cpu

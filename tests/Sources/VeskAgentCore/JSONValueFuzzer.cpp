// libFuzzer entry for parse and text output; built only with clang (target agent_json_value_fuzzer).
#include "JSONFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::test::checkJSONInput(data, size);
    return 0;
}

// hostOK against the only values it may accept: the three loopback names with the port in
// its plain decimal form. The first two bytes give the port, the rest the Host value.
#include <cstdint>
#include <string>

#include "check.h"
#include "helper/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  helper::Helper h(1);
  h.Port = data[0] << 8 | data[1];
  std::string host(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string port = std::to_string(h.Port);
  bool allowed =
      host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
  FUZZ_CHECK(h.hostOK(host) == allowed);
  return 0;
}

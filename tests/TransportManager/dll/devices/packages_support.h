#pragma once
// Firmware packages for the tests that unpack them: zip files made here, with
// the members in the order given.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace packages {

// A member's name and its bytes.
using Member = std::pair<std::string, std::vector<uint8_t>>;

// Writes a package with the members in order; deflated unless stored.
void MakePackage(const std::string& path, const std::vector<Member>& members, bool stored = false);

}  // namespace packages

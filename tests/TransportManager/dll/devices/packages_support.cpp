/*
 * Writes test zip packages with minizip, one member for each entry in the order given. Any minizip
 * error fails the current test through a gtest assertion.
 */
#include "packages_support.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

namespace packages {

void MakePackage(const std::string& path, const std::vector<Member>& members, bool stored)
{
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    // The ASSERT_ macros return from this helper only, not from the test that called it.
    ASSERT_TRUE(zip);
    for (const auto& [name, content] : members) {
        // Method 0 at level 0 stores the bytes; otherwise the member is deflated at zlib's default
        // level.
        ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                      stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

}  // namespace packages

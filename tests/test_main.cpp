// Test entry: wide printf needs a UTF-8 character type, and every test process
// gets a private QVSERVICE_ROOT so that nothing ever touches the host's own
// folders. The folder is removed when the process ends.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Paths.h"

int main(int argc, char** argv)
{
    setlocale(LC_CTYPE, "C.UTF-8");
    std::string made;
    if (!std::getenv(platform::kRootEnvironmentVariable)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            made = pattern;
            setenv(platform::kRootEnvironmentVariable, made.c_str(), 1);
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (!made.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    }
    return result;
}

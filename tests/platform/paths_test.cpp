/*
 * Checks RootedPath against each setting of the root environment variable; ScopedRoot sets or
 * clears the variable for one case and puts back the earlier state when it goes, so no case or
 * other test sees another's root.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Paths.h"

namespace {

class ScopedRoot {
public:
    explicit ScopedRoot(const char* value)
    {
        const char* old = std::getenv(platform::kRootEnvironmentVariable);
        // mHadOld keeps unset apart from set to empty, so the destructor restores either one
        // exactly.
        if (old) mOld = old, mHadOld = true;
        if (value) setenv(platform::kRootEnvironmentVariable, value, 1);
        else unsetenv(platform::kRootEnvironmentVariable);
    }
    ~ScopedRoot()
    {
        if (mHadOld) setenv(platform::kRootEnvironmentVariable, mOld.c_str(), 1);
        else unsetenv(platform::kRootEnvironmentVariable);
    }

private:
    std::string mOld;
    bool mHadOld = false;
};

TEST(RootedPath, PrefixesAbsolutePathsOnly)
{
    struct Case { const char* root; const char* path; const char* expected; };
    // Only absolute paths get the root, a trailing slash on it is not doubled, and an unset or
    // empty root leaves every path alone.
    const Case cases[] = {
        {nullptr, "/tmp/a", "/tmp/a"},
        {"", "/tmp/a", "/tmp/a"},
        {"/srv/root", "/tmp/a", "/srv/root/tmp/a"},
        {"/srv/root/", "/etc/nsmb.conf", "/srv/root/etc/nsmb.conf"},
        {"/srv/root", "relative/file", "relative/file"},
        {"/srv/root", "", ""},
    };
    for (const Case& c : cases) {
        ScopedRoot root(c.root);
        EXPECT_EQ(platform::RootedPath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
}

}  // namespace

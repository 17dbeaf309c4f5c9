/*
 * Checks that an instance guard admits one holder per pair of object name and root folder, and
 * that different spellings of one root reach the same hold. It also checks that the hold ends
 * through Release or when the holding process dies. Finally, it checks that the derived socket
 * name stays bounded and distinct for very long roots.
 */
#include "platform/InstanceGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using tarnwick::Platform::InstanceGuard;

namespace {
constexpr const char* kObject = "Global\\com.orvane.tarnwick.working";
}

TEST(InstanceGuard, OnePerRootAndName)
{
    velmora_test::TempDir a, b;
    InstanceGuard first;
    ASSERT_TRUE(first.Acquire(kObject, a.path()));
    EXPECT_TRUE(InstanceGuard::IsHeld(kObject, a.path()));
    // The same root spelled differently is the same node.
    EXPECT_TRUE(InstanceGuard::IsHeld(kObject, a.path() + "/"));
    EXPECT_TRUE(InstanceGuard::IsHeld(kObject, a.path() + "/./"));

    InstanceGuard second;
    // A second guard is refused on the held root but stays usable for another root, as the next
    // lines show.
    EXPECT_FALSE(second.Acquire(kObject, a.path()));
    EXPECT_TRUE(second.Acquire(kObject, b.path())) << "another root runs beside";
    InstanceGuard other;
    EXPECT_TRUE(other.Acquire("Global\\other", a.path())) << "another name is another object";

    first.Release();
    EXPECT_FALSE(InstanceGuard::IsHeld(kObject, a.path()));
    // Acquire on a guard that already holds this same pair returns true rather than failing.
    EXPECT_TRUE(second.Acquire(kObject, b.path())); // already held: stays held
}

TEST(InstanceGuard, FreedWhenTheHolderDies)
{
    velmora_test::TempDir root;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        InstanceGuard g;
        char c = g.Acquire(kObject, root.path()) ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_TRUE(InstanceGuard::IsHeld(kObject, root.path()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child never called Release: it was killed with SIGKILL, so the hold has to end with the
    // process itself.
    EXPECT_FALSE(InstanceGuard::IsHeld(kObject, root.path()));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(InstanceGuard, LongRootsStillFitTheName)
{
    std::string longRoot = "/tmp/" + std::string(300, 'r');
    std::string name = InstanceGuard::SocketName(kObject, longRoot);
    EXPECT_LT(name.size(), 107u);
    // Roots that differ only in one trailing character still give different names, so the root is
    // not merely cut to fit.
    EXPECT_NE(name, InstanceGuard::SocketName(kObject, longRoot + "x"));
}

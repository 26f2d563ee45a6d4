// The archive library's module: registered with its dependencies, and its shutdown tears the library
// state down (or leaves it to archives still open). Shutdowns change the process's registry for good,
// so they run in child processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Module.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Support/SFileTestSupport.h"
#include "Vekka/SFile/SFileArchive.h"

namespace {

namespace U = Kestrune::Using;

// Follows the module's linked edges, whose ids index the global registry's module table. The set
// makes comparisons independent of edge order; module must not be null.
std::set<std::string> DependencyNames(const U::Module* module) {
  std::set<std::string> names;
  for (const U::DependencyEdge* e = module->dependencies; e; e = e->next)
    names.insert(U::GlobalRegistry().modules[e->id].name);
  return names;
}

TEST(VekkaModule, IsRegisteredBeforeWhatItReadsThrough) {
  const U::Module* module = U::GetModule("Kestrune::Vekka");
  ASSERT_NE(module, nullptr);
  EXPECT_GE(module->useCount, 1);
  EXPECT_NE(module->shutdown, nullptr);
  // The shared no-op handler is non-null too, so the check above alone would accept it.
  EXPECT_NE(module->shutdown, &Kestrune::Memory::NoShutdown);
  EXPECT_EQ(DependencyNames(module), (std::set<std::string>{"Kestrune::Memory", "Kestrune::File",
                                                            "Kestrune::ThreadLocalStorage",
                                                            "System_Vekka::IOStackManager"}));
  EXPECT_TRUE(DependencyNames(U::GetModule("Kestrune::ThreadLocalStorage")).count("Kestrune::Memory"));
}

class VekkaModuleShutdown : public SFileTest::ArchiveFiles {
 protected:
  // Runs body in a child and expects it to exit with 0.
  template <typename Body>
  void InChild(Body body) {
    // The body must return an int, which becomes the exit status: gtest failures recorded in the
    // child would never reach the parent. _exit skips the exit handlers and static destructors
    // copied by the fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(body());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::string Image(const char* name) {
    VekkaTest::ArchiveImageBuilder builder;
    builder.AddFile("a.txt", VekkaTest::ToBytes("hello"));
    return WriteFile(name, builder.Build());
  }
};

TEST_F(VekkaModuleShutdown, TearsTheStateDownAndALaterCallerGetsANewOne) {
  const std::string path = Image("a.vka");
  InChild([&] {
    ArchiveHandle h = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &h) || !SFileCloseArchive(h)) return 2;
    // Closing the last archive must not drop the state while the registration's use remains;
    // otherwise the removal below would prove nothing.
    if (!System_Vekka::ArchiveLibraryStateExists()) return 3;
    U::RemoveUse("Kestrune::Vekka");  // the registration's use, as at exit
    if (System_Vekka::ArchiveLibraryStateExists()) return 4;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &h) || !SFileCloseArchive(h)) return 5;
    return System_Vekka::ArchiveLibraryStateExists() ? 0 : 6;
  });
}

// The handle stays open across the removal of the use. Loading "a.txt" afterwards, with its 5
// bytes of "hello", shows that the kept state still works and does not merely exist.
TEST_F(VekkaModuleShutdown, AnArchiveStillOpenKeepsTheState) {
  const std::string path = Image("b.vka");
  InChild([&] {
    ArchiveHandle h = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &h)) return 2;
    U::RemoveUse("Kestrune::Vekka");
    if (!System_Vekka::ArchiveLibraryStateExists()) return 3;
    void* data = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(h, "a.txt", &data, &size, 0, 0) || size != 5) return 4;
    // The loaded buffer belongs to the caller, and the library's allocator has to free it.
    Kestrune::Memory::Free(data, 0, __FILE__, __LINE__, "test");
    return SFileCloseArchive(h) ? 0 : 5;
  });
}

}  // namespace

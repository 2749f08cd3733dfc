// The heal tests as on a kernel older than Linux 5.16: a seccomp filter,
// inherited by every process the tests start, makes futex_waitv fail with
// ENOSYS, so every wait takes its one-word fallback.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstdio>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace {

bool DenyFutexWaitv() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex_waitv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!DenyFutexWaitv()) {
    std::perror("cannot install the seccomp filter that hides futex_waitv");
    return 1;
  }
  // The filter is in place: the call fails as on an old kernel.
  if (::syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, 0) != -1 || errno != ENOSYS) {
    std::fputs("futex_waitv still answers under the filter\n", stderr);
    return 1;
  }
  return RUN_ALL_TESTS();
}

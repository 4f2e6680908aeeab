#pragma once

#include <string>
#include <vector>

#include "temp_folder.h"

namespace vexa::test {

// The users and groups of the machine as a test sets them out: a passwd and
// a group file of the test's own, which stand in for /etc/passwd and
// /etc/group in a mount namespace that only the code under test enters. That
// code finds the accounts the test gave it, by the C library's lookups and
// its walk through every entry alike, and nothing on the machine changes, so
// that tests running beside it neither see nor take these names. They are
// the only accounts there: the machine's name service switch stands in too,
// with the files alone for users and groups, since a module such as
// systemd's makes up entries (root, nobody) that the files do not have. Only
// root may make the namespace.
class StandInAccounts {
 public:
  // `passwd` and `group`: the files' lines, in the usual form.
  StandInAccounts(const std::string& passwd, const std::string& group);

  // Why code cannot be run with stand-in accounts here, for a skip; empty
  // when it can.
  static std::string Refusal();

  // Gives the calling process a mount namespace of its own in which the
  // files stand in: 0, or -1 with errno set. System calls only, so that a
  // child forked from a test program with threads may call it.
  int Enter() const;

  // `argv` run with the files standing in. It dies with the test as a
  // ChildProcess does, the namespace with it.
  std::vector<std::string> Wrap(std::vector<std::string> argv) const;

  // The file that stands in for /etc/group: the same file there, so that a
  // test may watch what reads it.
  const std::string& GroupFile() const { return group_; }

 private:
  TempFolder folder_;
  std::string passwd_;
  std::string group_;
  std::string switch_;
};

}  // namespace vexa::test

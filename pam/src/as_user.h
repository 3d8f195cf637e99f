// as_user.h - doing a file job as the user it is for. A PAM stack usually
// runs as root; the user's ticket file is written and removed by a child
// process with the user's ids, so the library's own-file rules (real user
// id, no link followed) apply to the user, and the kernel keeps the job to
// what the user could do.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace parley::pam {

enum class AsUser {
  done,          // the job succeeded
  job_failed,    // the job ran and failed; `error` says why
  cannot_start,  // no child, or it could not take the user's ids
};

// Runs `job` (which fills its argument with a one-line reason when it
// returns false) in a child whose real, effective and saved user and group
// ids are `uid` / `gid`, with `gid` as its only group. A caller that is
// already exactly that user needs no privilege; otherwise only root can.
AsUser run_as_user(uid_t uid, gid_t gid,
                   const std::function<bool(std::string &)> &job,
                   std::string &error);

}  // namespace parley::pam

// admin_srvtab.h - parley_admin srvtab --list, --prune and --delete: the
// key table looked at and tidied without the database. Each returns the
// exit status and prints what it did (never a key).
#pragma once

#include <string>

namespace parley::tools {

// `path` empty: the default table ($ETC/srvtab, else /etc/srvtab).
int srvtab_list(std::string path);
int srvtab_prune(std::string path);
// `what` is name[.instance][@realm][:kvno].
int srvtab_delete(std::string path, const std::string &what);

}  // namespace parley::tools

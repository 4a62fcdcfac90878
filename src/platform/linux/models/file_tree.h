// Files and folders of the model store by path: folders made and removed,
// files written atomically, what a path names, paths joined. Failures are
// described by posix::fileError().
#ifndef ORVO_PLATFORM_LINUX_MODELS_FILE_TREE_H_
#define ORVO_PLATFORM_LINUX_MODELS_FILE_TREE_H_

#include <string>

#include "engine/status.h"

namespace orvo::models {

// Creates a folder and its missing parents (mode 0755).
Status makeDirs(const std::string& path);

// Writes `content` to a temporary file beside `path`, flushes it to disk
// and renames it over `path`, so readers see the old or the new content.
Status writeFileAtomically(const std::string& path, const std::string& content);

// Removes a file or a folder tree; missing paths are fine.
void removeTree(const std::string& path);

bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);

// Joins two path parts with one "/".
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_FILE_TREE_H_

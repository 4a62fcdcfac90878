/*
 * Builds the Chinese error texts for failed file operations. The errno value arrives as an
 * argument, so callers can save it before other calls overwrite the global one.
 */
#include "posix/posix_error.h"

#include <cerrno>
#include <cstring>

namespace orvo::posix {

std::string errnoText(int err) {
  switch (err) {
    case ENOSPC:
      return "磁盘空间不足";
    case EDQUOT:
      return "超出磁盘配额";
    case EFBIG:
      return "文件超出系统允许的大小";
    case EACCES:
    case EPERM:
      return "没有权限";
    case EROFS:
      return "文件系统只读";
    case ENOENT:
      return "文件或文件夹不存在";
    case ENOTDIR:
      return "路径中有一项不是文件夹";
    case EEXIST:
      return "文件已存在";
    case EIO:
      return "输入输出错误";
    case ENAMETOOLONG:
      return "路径过长";
    case EISDIR:
      return "路径是文件夹";
    case ENOMEM:
      return "内存不足";
    default:
      return std::string("系统错误 ") + std::to_string(err) + "：" +
             std::strerror(err);
  }
}

// For example, action "写入", path "/a" and ENOSPC give "无法写入：/a（磁盘空间不足）".
Status fileError(const std::string& action, const std::string& path, int err) {
  return Status::Error("无法" + action + "：" + path + "（" + errnoText(err) +
                       "）");
}

}  // namespace orvo::posix

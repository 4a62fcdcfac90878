// The one conversion of errno values into a Status, with short Chinese
// texts for people.
#ifndef ORVO_POSIX_POSIX_ERROR_H_
#define ORVO_POSIX_POSIX_ERROR_H_

#include <string>

#include "engine/status.h"

namespace orvo::posix {

// A short Chinese text for an errno value ("磁盘空间不足" for ENOSPC);
// values without a text of their own give "系统错误 <n>：<strerror>".
std::string errnoText(int err);

// "无法<action>：<path>（<errnoText>）".
Status fileError(const std::string& action, const std::string& path, int err);

}  // namespace orvo::posix

#endif  // ORVO_POSIX_POSIX_ERROR_H_

// What the trace needs of Windows: why a launch failed, in the system's
// words, as the backend kept it. The installation's paths are native here,
// and a peer writes its own messages to the Application event log and its
// `output` file.
#include <string>

#include "cli/tracing_system_ops.h"
#include "platform/system_message_win32.h"

namespace mox {

std::string LaunchFailureReason() {
  return LastLaunchFailure();
}

std::string ResolvedDirectory(const char*) {
  return {};
}

namespace {

bool IsAbsolute(const std::string& name) {
  return (!name.empty() && (name.front() == '\\' || name.front() == '/')) ||
         (name.size() > 1 && name[1] == ':');
}

}  // namespace

std::string PeerFilePath(const char* directory, const char* name) {
  const std::string file(name);
  if (directory == nullptr || *directory == '\0' || IsAbsolute(file)) return file;
  return std::string(directory) + "\\" + file;
}

std::string PeerFileShown(const char* directory, const char* name) {
  return PeerFilePath(directory, name);
}

std::string PeerSystemLog(const char* token) {
  return std::string("the Application event log (source ") + token + ")";
}

}  // namespace mox

/*
 * Makes the named manual-reset event that a program sets to say it is ready, and builds the
 * environment block that tells the program that name. MakeReadyEvent takes this process's user SID
 * from OwnUser, builds a DACL whose single entry grants that user full event access, and creates
 * the event under a stem ending in RandomHex, drawing a fresh suffix when the name already exists.
 * ProgramEnvironment copies this process's environment minus any inherited ready variable and
 * appends the new name.
 */
#include "moxpeer/readiness_win32.h"

#include <ntsecapi.h>  // RtlGenRandom; needs <windows.h> first

#include <cwctype>
#include <vector>

#include "platform/system_message_win32.h"

namespace mox::moxpeer {
namespace {

// The user this process runs as, with the buffer that holds the SID.
bool OwnUser(std::vector<unsigned char>& buffer, PSID& sid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The first call, with no buffer, only reports in `size` how many bytes the TOKEN_USER needs;
  // the second call fills the resized buffer.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  // The SID points into `buffer`, so the caller must keep that vector alive for as long as it uses
  // `sid`.
  if (ok) sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return ok;
}

std::wstring RandomHex() {
  unsigned char bytes[16] = {};
  // An empty result is how a failed draw reaches MakeReadyEvent, which then gives up.
  if (!::RtlGenRandom(bytes, sizeof bytes)) return {};
  std::wstring hex;
  for (unsigned char b : bytes) {
    hex += L"0123456789abcdef"[b >> 4];
    hex += L"0123456789abcdef"[b & 15];
  }
  return hex;
}

}  // namespace

bool MakeReadyEvent(const std::string& token, ReadyEvent& event, std::string& error) {
  std::vector<unsigned char> user;
  PSID sid = nullptr;
  if (!OwnUser(user, sid)) {
    error = "cannot make the ready event: " + SystemMessage(::GetLastError());
    return false;
  }
  // Room for the ACL header, one allow entry and the SID it names.
  std::vector<unsigned char> acl_buffer(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                        ::GetLengthSid(sid));
  auto* acl = reinterpret_cast<ACL*>(acl_buffer.data());
  SECURITY_DESCRIPTOR descriptor{};
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_buffer.size()), ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    error = "cannot make the ready event: " + SystemMessage(::GetLastError());
    return false;
  }
  // The handle is not inherited; the program opens the event by its name instead.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  const std::wstring stem = L"Local\\moxpeer-ready-" + std::wstring(token.begin(), token.end()) +
                            L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring random = RandomHex();
    if (random.empty()) {
      error = "cannot make the ready event: the system's random generator failed";
      return false;
    }
    const std::wstring name = stem + random;
    // TRUE makes it manual-reset, so it stays set once set; FALSE starts it unset.
    const HANDLE handle = ::CreateEventW(&attributes, TRUE, FALSE, name.c_str());
    if (handle == nullptr) {
      error = "cannot make the ready event: " + SystemMessage(::GetLastError());
      return false;
    }
    // For a name that already exists, CreateEventW returns a handle to that existing object and
    // sets ERROR_ALREADY_EXISTS, so such a handle is closed rather than kept; after 8 taken names
    // it fails.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      event.handle = handle;
      event.name = name;
      return true;
    }
    ::CloseHandle(handle);  // someone else's: draw again
  }
  error = "cannot make the ready event: every name drawn was taken";
  return false;
}

std::wstring ProgramEnvironment(const std::wstring& ready_event_name) {
  const std::wstring variable = kReadyEventVariable;
  std::wstring block;
  if (wchar_t* strings = ::GetEnvironmentStringsW(); strings != nullptr) {
    // The block is NUL-terminated entries ended by an empty one, so each step skips an entry and
    // its NUL.
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names are matched without regard to case, as Windows does.
      bool ours = text.size() > variable.size() && text[variable.size()] == L'=';
      for (std::size_t i = 0; ours && i < variable.size(); ++i) {
        ours = std::towupper(text[i]) == variable[i];
      }
      if (ours) continue;
      block.append(text);
      block += L'\0';
    }
    ::FreeEnvironmentStringsW(strings);
  }
  if (!ready_event_name.empty()) {
    block += variable + L"=" + ready_event_name;
    block += L'\0';
  }
  // With no entries and no name the block is two NULs; otherwise each entry already ends in its
  // own NUL and one more ends the block.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace mox::moxpeer

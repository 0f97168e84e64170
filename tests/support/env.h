// Guards that change the process's surroundings for one scope and put back what was there:
// an environment variable, the time zone (TZ) and the ANSI code page (TRELVANE_ACP).
//
//   tv::test::ScopedEnv home("HOME", nullptr);        // HOME unset until the end of the scope
//   tv::test::ScopedTimeZone zone("EST5EDT");         // local time as in New York
//   tv::test::ScopedAnsiCodePage acp("1251");         // CP_ACP is Cyrillic
//   tv::test::SavedEnv saved{"HOME", "XDG_DATA_HOME"};  // set them freely, both come back
//
// Environment variables are process-wide: use these on the test's own thread, with no other
// thread of the test running.
#pragma once
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tv::test {

class ScopedEnv {
 public:
  // `value` null: the variable is unset for the scope.
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Keeps the present values of some variables and puts them back at the end of the scope, for a
// test that sets them many times over.
class SavedEnv {
 public:
  SavedEnv(std::initializer_list<const char*> names);
  ~SavedEnv();
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

// TZ, with the C library's zone rules reloaded (tzset) at both ends.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);

 private:
  // Members go in reverse order: the zone is reloaded after TZ is put back.
  struct Reload {
    ~Reload();
  } reload_;
  ScopedEnv env_;
};

// The ANSI code page the platform answers for CP_ACP (a Windows code page number, "65001" being
// UTF-8); null: the setting unset, UTF-8.
class ScopedAnsiCodePage {
 public:
  explicit ScopedAnsiCodePage(const char* codePage) : env_("TRELVANE_ACP", codePage) {}

 private:
  ScopedEnv env_;
};

// Points the registry at a fresh folder for the life of the object.
class PrivateRegistry {
 public:
  PrivateRegistry() : dir_("tv-registry"), env_("TRELVANE_REGISTRY_DIR", dir_.path()) {}
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace tv::test

/*
 * Each guard copies a variable's value when built and writes it back when destroyed; the
 * multi-variable and time zone guards are made of that one.
 */
#include "env.h"

#include <stdlib.h>
#include <time.h>

namespace tv::test {

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied at once, because the setenv or unsetenv below may invalidate getenv's pointer.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

SavedEnv::SavedEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) saved_.push_back(std::make_unique<ScopedEnv>(n, getenv(n)));
}

SavedEnv::~SavedEnv() {
  while (!saved_.empty()) saved_.pop_back();
}

ScopedTimeZone::ScopedTimeZone(const char* tz) : env_("TZ", tz) { tzset(); }

ScopedTimeZone::Reload::~Reload() { tzset(); }

}  // namespace tv::test

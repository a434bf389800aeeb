#pragma once

// What the core keeps between runs in its cache file ("cache.db" in the working folder): the
// selector choices made through the control API and which remote rule sets are downloaded.
// The stand-in keeps them as JSON; a file it cannot read counts as empty.

#include <mutex>
#include <string>

#include "text.h"

namespace standin {

class CacheFile {
  public:
    // Without `enabled` nothing is read or written.
    void open(bool enabled, const std::string& path);

    std::string selected(const std::string& group);
    void store_selected(const std::string& group, const std::string& tag);
    bool has_rule_set(const std::string& tag);
    void store_rule_set(const std::string& tag);

  private:
    void save();

    std::mutex mu_;
    bool enabled_ = false;
    std::string path_;
    Json data_ = Json::object();
};

}  // namespace standin

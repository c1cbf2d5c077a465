// Background task records of the host's task manager (libtaskmanager.so.6),
// shared by every process of the appliance.
#pragma once

#include <json/value.h>

#include <string>

namespace QOR {

// A handle on the record of one id. Holding or deleting the handle never creates
// or deletes the record; the first write creates it, remove() deletes it. Every
// write is durable and visible to other processes when it returns.
class Task {
 public:
  Task(const std::string& owner, const std::string& id);
  ~Task();

  bool setCreatePid(int pid);
  // True when the property was stored.
  bool setProperty(const std::string& name, const Json::Value& value);
  // Marks the record finished.
  bool finish(bool keep);

  bool isFinished() const;
  int getCreatePid() const;
  bool hasProperty(const std::string& name) const;
  int getIntProperty(const std::string& name, int def) const;
  bool getBoolProperty(const std::string& name, bool def) const;
  std::string getStringProperty(const std::string& name, const std::string& def) const;
  // The property's value, or null when absent.
  Json::Value getProperty(const std::string& name) const;

  // Deletes the record.
  bool remove();

  const std::string& getOwner() const { return owner_; }
  const std::string& getId() const { return id_; }

 private:
  std::string owner_;
  std::string id_;
};

class TaskUtil {
 public:
  // An id, `prefix` followed by a suffix, that no record has had, in any process.
  static std::string getUniqueID(const std::string& owner, const std::string& prefix);
};

}  // namespace QOR

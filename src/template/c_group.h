// What the C interface of groups (c_group.cpp) and of templates (c_template.cpp) share: the body
// of a group handle, which a fill made on the group keeps for its lines. Internal to
// libtallyweave.so; no host sees it.
#ifndef TALLYWEAVE_TEMPLATE_C_GROUP_H_
#define TALLYWEAVE_TEMPLATE_C_GROUP_H_

#include <memory>
#include <string>
#include <vector>

#include "template/group.h"

namespace tallyweave::c_interface {

// A group's books and options as the host sets them, and the group made of them on its first
// call (after which they are fixed).
struct GroupBody {
  std::vector<templates::GroupBook> books;
  templates::GroupSettings settings;
  int retries = 1;
  std::unique_ptr<templates::Group> group;

  // The group, made when it is not yet; nullptr, with the reason, for a group of no book.
  templates::Group* Made(std::string* error) {
    if (!group) group = templates::Group::Make(books, settings, error);
    return group.get();
  }
};

}  // namespace tallyweave::c_interface

// A group handle; a fill made on it shares its body.
struct tw_group_t {
  std::shared_ptr<tallyweave::c_interface::GroupBody> body;
};

#endif  // TALLYWEAVE_TEMPLATE_C_GROUP_H_

// Owning pointers of libacl's lists and texts, released with acl_free.
#pragma once

#include <sys/acl.h>

#include <memory>
#include <type_traits>

namespace q9::platform::linux_acl {

struct AclFree {
  void operator()(void* p) const {
    if (p != nullptr) acl_free(p);
  }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
using TextPtr = std::unique_ptr<char, AclFree>;

}  // namespace q9::platform::linux_acl

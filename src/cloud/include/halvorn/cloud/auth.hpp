// Request signing: the hook through which a reader adds credentials (an
// Authorization header, a token) to each HTTP request it makes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvorn/cloud/error.hpp"

namespace halvorn::cloud {

// Header pairs in the order they are added to the request.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class CloudAuth {
public:
    virtual ~CloudAuth() = default;

    // `url` is the normalised request URL, `method` "HEAD" or "GET", and
    // `headers` is empty on entry; every pair appended is sent as a header, in
    // list order. An error (by convention `CloudError::auth`) aborts the
    // request and reaches the caller unchanged.
    virtual CloudResult<void> sign_request(std::string_view url, std::string_view method,
                                           HeaderList& headers) const = 0;
};

// Anonymous access: public buckets and plain HTTP(S) servers.
class NoAuth final : public CloudAuth {
public:
    CloudResult<void> sign_request(std::string_view, std::string_view, HeaderList&) const override { return {}; }
};

}  // namespace halvorn::cloud

#pragma once
// The project's result type: a value or an error, which the caller must look at. It is std::expected with
// [[nodiscard]] on the type, so a call whose result is dropped does not compile (the build has
// -Werror=unused-result); git::GitResult<T> is Result<T, git::GitError>.
//
// RUVO_ASSIGN_OR_RETURN(name, expression) keeps the result in `name` and returns its error from the enclosing
// function when there is one; past it, `name` holds a value:
//
//   RUVO_ASSIGN_OR_RETURN(repo, open_repo(path));   // auto repo = open_repo(path); if (!repo) return its error
//   auto index = open_index(repo->get());
//
// RUVO_RETURN_IF_ERROR(expression) is the same for a result whose value is not wanted (a Result<void>, mostly): it
// returns the error from the enclosing function when there is one and goes on otherwise:
//
//   RUVO_RETURN_IF_ERROR(save_state(repo));          // if (auto r = save_state(repo); !r) return its error
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace ruvo {

template <typename T, typename E>
class Result;

namespace detail {

template <typename T>
struct is_expected_like : std::false_type {};
template <typename T, typename E>
struct is_expected_like<std::expected<T, E>> : std::true_type {};
template <typename T, typename E>
struct is_expected_like<Result<T, E>> : std::true_type {};
template <typename E>
struct is_expected_like<std::unexpected<E>> : std::true_type {};

}  // namespace detail

template <typename T, typename E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Result() = default;
  // A plain std::expected of the same kind (from and_then, transform, or a library) becomes a Result.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // std::expected's own comparisons take a Result on the right for a value of T and recurse; these compare as the
  // base type does.
  template <typename T2, typename E2>
  friend constexpr bool operator==(const Result& left, const Result<T2, E2>& right) {
    return static_cast<const Base&>(left) == static_cast<const std::expected<T2, E2>&>(right);
  }
  template <typename T2, typename E2>
  friend constexpr bool operator==(const Result& left, const std::expected<T2, E2>& right) {
    return static_cast<const Base&>(left) == right;
  }
  template <typename E2>
  friend constexpr bool operator==(const Result& left, const std::unexpected<E2>& right) {
    return static_cast<const Base&>(left) == right;
  }
  template <typename U>
    requires(!detail::is_expected_like<U>::value && !std::is_void_v<T>)
  friend constexpr bool operator==(const Result& left, const U& value) {
    return left.has_value() && *left == value;
  }
};

}  // namespace ruvo

#define RUVO_ASSIGN_OR_RETURN(name, ...) \
  auto name = (__VA_ARGS__);             \
  if (!name) return std::unexpected(std::move(name.error()))

#define RUVO_RETURN_IF_ERROR(...)                                             \
  do {                                                                        \
    if (auto ruvo_forwarded_result_ = (__VA_ARGS__); !ruvo_forwarded_result_) \
      return std::unexpected(std::move(ruvo_forwarded_result_.error()));      \
  } while (false)

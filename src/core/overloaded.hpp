#pragma once

namespace tessaly::core {

// One callable of several lambdas, for `std::visit`: each alternative picks the lambda that takes it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tessaly::core

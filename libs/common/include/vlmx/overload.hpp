// A visitor made of several lambdas, one per alternative of a variant:
//     std::visit(vlmx::Overload{[](const A&) {...}, [](const B&) {...}}, v);
#pragma once

namespace vlmx {

template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace vlmx

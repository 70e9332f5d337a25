/*
 * Turns the bytes of an ONNX model into the executor's Graph, in which names become dense integer
 * ids and tensors become float or int64 vectors. parse_graph drives the work: it decodes the
 * protobuf, converts initializers, binds the inputs and outputs requested by the spec, then copies
 * the nodes with their attributes in stored order. Failures are returned as errors whose text
 * quotes names from the model in escaped form. The order of values is not verified here, since an
 * id is handed out the first time a name is seen, whether or not something has produced it. After
 * parsing, nodes answer typed attribute look-ups from their own copies and no longer need the
 * protobuf.
 */
#include "graph.hpp"

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include <cstring>
#include <limits>
#include <unordered_map>

namespace onnx_stream::detail {
namespace {

Error fail(std::string text) { return Error(std::move(text)); }

// The caller must already have checked that `raw` holds n * sizeof(T) bytes. Bytes are copied
// unchanged, so they are read in the host's byte order. The guard avoids calling memcpy with the
// possibly null data pointer of an empty vector.
template <typename T>
void read_raw(const std::string& raw, std::vector<T>& out, std::size_t n) {
    out.resize(n);
    if (n) std::memcpy(out.data(), raw.data(), n * sizeof(T));
}

// Reduces the element types to two: FLOAT and DOUBLE end up in `f`, integers and BOOL in `i` as
// int64. The element count must match the shape exactly in whichever storage form the tensor uses.
// `what` describes the tensor in error messages.
Result<TensorPtr> convert_tensor(const onnx::TensorProto& tp, std::string_view what) {
    auto t = std::make_shared<Tensor>();
    std::int64_t n = 1;
    // The running product is checked after each dimension, before the next multiplication can make
    // it larger. No dimensions at all leaves n at 1, a scalar, and a dimension of 0 gives an empty
    // tensor.
    for (auto d : tp.dims()) {
        if (d < 0 || d > kMaxElements)
            return std::unexpected(fail(fmt::format("{} has an invalid dimension {}", what, d)));
        t->shape.push_back(d);
        n *= d;
        if (n > kMaxElements) return std::unexpected(fail(fmt::format("{} is too large", what)));
    }
    if (tp.data_location() == onnx::TensorProto::EXTERNAL)
        return std::unexpected(
            fail(fmt::format("{} keeps its data in an external file, which is not supported", what)));
    const auto count = static_cast<std::size_t>(n);
    const std::string& raw = tp.raw_data();
    // Presence decides the storage form, not length, because an empty tensor may carry a raw field
    // of zero bytes.
    const bool has_raw = tp.has_raw_data();
    auto size_error = [&] {
        return std::unexpected(
            fail(fmt::format("{} holds the wrong amount of data for shape {}", what, shape_text(t->shape))));
    };
    switch (tp.data_type()) {
        case onnx::TensorProto::FLOAT:
            t->dtype = DType::Float;
            if (has_raw) {
                // This exact comparison is what makes the unchecked copy in read_raw valid.
                if (raw.size() != count * 4) return size_error();
                read_raw(raw, t->f, count);
            } else {
                if (static_cast<std::size_t>(tp.float_data_size()) != count) return size_error();
                t->f.assign(tp.float_data().begin(), tp.float_data().end());
            }
            break;
        // Doubles are read at full width first and then narrowed to float, the one floating type
        // the executor keeps.
        case onnx::TensorProto::DOUBLE: {
            t->dtype = DType::Float;
            std::vector<double> d;
            if (has_raw) {
                if (raw.size() != count * 8) return size_error();
                read_raw(raw, d, count);
            } else {
                if (static_cast<std::size_t>(tp.double_data_size()) != count) return size_error();
                d.assign(tp.double_data().begin(), tp.double_data().end());
            }
            t->f.assign(d.begin(), d.end());
            break;
        }
        case onnx::TensorProto::INT64:
            t->dtype = DType::Int64;
            if (has_raw) {
                if (raw.size() != count * 8) return size_error();
                read_raw(raw, t->i, count);
            } else {
                if (static_cast<std::size_t>(tp.int64_data_size()) != count) return size_error();
                t->i.assign(tp.int64_data().begin(), tp.int64_data().end());
            }
            break;
        // The typed form stores these kinds in int32_data, while the raw form packs each at its
        // own width. That is why one case needs two ways of reading.
        case onnx::TensorProto::INT32:
        case onnx::TensorProto::INT16:
        case onnx::TensorProto::INT8:
        case onnx::TensorProto::UINT8:
        case onnx::TensorProto::UINT16:
        case onnx::TensorProto::BOOL: {
            t->dtype = DType::Int64;
            if (has_raw) {
                // Bytes per element in the raw form: 4 for INT32, 2 for the 16-bit types, 1 for
                // the 8-bit types and BOOL.
                std::size_t width = 4;
                if (tp.data_type() == onnx::TensorProto::INT16 || tp.data_type() == onnx::TensorProto::UINT16)
                    width = 2;
                if (tp.data_type() == onnx::TensorProto::INT8 || tp.data_type() == onnx::TensorProto::UINT8 ||
                    tp.data_type() == onnx::TensorProto::BOOL)
                    width = 1;
                if (raw.size() != count * width) return size_error();
                t->i.resize(count);
                // Each element is copied into a variable of its exact type before widening, which
                // keeps the sign right and avoids unaligned reads from the byte string.
                for (std::size_t k = 0; k < count; ++k) {
                    const char* p = raw.data() + k * width;
                    std::int64_t v = 0;
                    switch (tp.data_type()) {
                        case onnx::TensorProto::INT32: {
                            std::int32_t x;
                            std::memcpy(&x, p, 4);
                            v = x;
                            break;
                        }
                        case onnx::TensorProto::INT16: {
                            std::int16_t x;
                            std::memcpy(&x, p, 2);
                            v = x;
                            break;
                        }
                        case onnx::TensorProto::UINT16: {
                            std::uint16_t x;
                            std::memcpy(&x, p, 2);
                            v = x;
                            break;
                        }
                        case onnx::TensorProto::INT8:
                            // The cast fixes the sign whatever the platform's char is: the byte
                            // 0xff becomes -1 here and 255 in the unsigned case below.
                            v = static_cast<std::int8_t>(*p);
                            break;
                        default:
                            // Reached by UINT8 and BOOL, the remaining one-byte types.
                            v = static_cast<std::uint8_t>(*p);
                            break;
                    }
                    t->i[k] = v;
                }
            } else {
                if (static_cast<std::size_t>(tp.int32_data_size()) != count) return size_error();
                t->i.assign(tp.int32_data().begin(), tp.int32_data().end());
            }
            break;
        }
        default:
            return std::unexpected(fail(
                fmt::format("{} has element type {}, which is not supported", what, int(tp.data_type()))));
    }
    return TensorPtr(std::move(t));
}

// Copies one attribute into the field that matches its type and records that type in `kind`. Just
// a tensor attribute can fail, because its contents go through convert_tensor.
Result<Attr> convert_attr(const onnx::AttributeProto& a, const std::string& node_label) {
    Attr r;
    switch (a.type()) {
        case onnx::AttributeProto::INT:
            r.kind = Attr::Kind::Int;
            r.i = a.i();
            break;
        case onnx::AttributeProto::FLOAT:
            r.kind = Attr::Kind::Float;
            r.f = a.f();
            break;
        case onnx::AttributeProto::INTS:
            r.kind = Attr::Kind::Ints;
            r.ints.assign(a.ints().begin(), a.ints().end());
            break;
        case onnx::AttributeProto::FLOATS:
            r.kind = Attr::Kind::Floats;
            r.floats.assign(a.floats().begin(), a.floats().end());
            break;
        case onnx::AttributeProto::STRING:
            r.kind = Attr::Kind::String;
            r.s = a.s();
            break;
        case onnx::AttributeProto::STRINGS:
            r.kind = Attr::Kind::Strings;
            r.strings.assign(a.strings().begin(), a.strings().end());
            break;
        case onnx::AttributeProto::TENSOR: {
            auto t =
                convert_tensor(a.t(), fmt::format("attribute {} of {}", quoted_name(a.name()), node_label));
            if (!t) return std::unexpected(t.error());
            r.kind = Attr::Kind::Tensor;
            r.t = *t;
            break;
        }
        default:
            // Other attribute types are kept by name without their value. The model still loads,
            // and a typed look-up of such an attribute reports the wrong kind.
            r.kind = Attr::Kind::Other;
            break;
    }
    return r;
}

// Static dims of a declared graph value, -2 where unknown or symbolic.
std::vector<std::int64_t> proto_dims(const onnx::ValueInfoProto& v, bool& has_shape) {
    std::vector<std::int64_t> dims;
    // The flag separates a value with no declared shape from a declared scalar, since both return
    // an empty list.
    has_shape = v.type().has_tensor_type() && v.type().tensor_type().has_shape();
    if (!has_shape) return dims;
    // The -2 for an unknown size stays distinct from the -1 that marks the time axis in declared
    // shapes.
    for (const auto& d : v.type().tensor_type().shape().dim())
        dims.push_back(d.has_dim_value() ? d.dim_value() : -2);
    return dims;
}

}  // namespace

// Returns null for a missing attribute. The pointer refers into the node's map, so it lasts as
// long as that entry does.
const Attr* Node::attr(std::string_view key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? nullptr : &it->second;
}

std::string escaped_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes of 0x80 and above would be negative and would pass the
        // control character test. As unsigned values they fall through, so UTF-8 text is kept as
        // it is.
        const auto byte = static_cast<unsigned char>(c);
        // Escaping the backslash too keeps the result unambiguous: a real line break shows as \n,
        // and a backslash followed by n shows as \\n.
        if (c == '\\' || c == '\'') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string quoted_name(std::string_view text) { return fmt::format("'{}'", escaped_name(text)); }

std::string Node::label() const { return fmt::format("{} node {}", escaped_name(op), quoted_name(name)); }

// The fallback covers a missing attribute but not one of the wrong type, so a malformed model is
// reported instead of running with a default.
Result<std::int64_t> Node::int_attr(std::string_view key, std::int64_t fallback) const {
    const Attr* a = attr(key);
    if (!a) return fallback;
    if (a->kind != Attr::Kind::Int)
        return std::unexpected(Error(fmt::format("{}: attribute '{}' is not an integer", label(), key)));
    return a->i;
}

Result<float> Node::float_attr(std::string_view key, float fallback) const {
    const Attr* a = attr(key);
    if (!a) return fallback;
    if (a->kind != Attr::Kind::Float)
        return std::unexpected(Error(fmt::format("{}: attribute '{}' is not a float", label(), key)));
    return a->f;
}

// An empty optional means the attribute is absent, which differs from a list that is present but
// empty. Callers rely on this to apply defaults or to ask for the attribute.
Result<std::optional<std::vector<std::int64_t>>> Node::ints_attr(std::string_view key) const {
    const Attr* a = attr(key);
    if (!a) return std::optional<std::vector<std::int64_t>>{};
    if (a->kind != Attr::Kind::Ints)
        return std::unexpected(
            Error(fmt::format("{}: attribute '{}' is not a list of integers", label(), key)));
    return std::optional<std::vector<std::int64_t>>(a->ints);
}

Result<std::string> Node::string_attr(std::string_view key, std::string fallback) const {
    const Attr* a = attr(key);
    if (!a) return fallback;
    if (a->kind != Attr::Kind::String)
        return std::unexpected(Error(fmt::format("{}: attribute '{}' is not a text", label(), key)));
    return a->s;
}

// The id is the index into both vectors, so they have to grow together. A new value starts as not
// constant.
int Graph::add_value(std::string name) {
    names.push_back(std::move(name));
    constants.emplace_back();
    return static_cast<int>(names.size() - 1);
}

// Values are numbered in the order initializers, inputs, nodes, outputs. Initializers must come
// before the input checks, because a graph input may stay undeclared when it has a constant.
Result<Graph> parse_graph(std::span<const std::byte> bytes, const GraphSpec& spec) {
    if (bytes.empty()) return std::unexpected(fail("the graph bytes are empty, not an ONNX model"));
    // The protobuf call takes its length as an int, so a larger size would not survive the cast
    // below.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(fail("the graph bytes are too large"));
    onnx::ModelProto model;
    // Protobuf can accept bytes that were never an ONNX model, so a graph must also be present.
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || !model.has_graph())
        return std::unexpected(fail("the bytes are not an ONNX model"));

    Graph g;
    // The empty domain and "ai.onnx" both name the standard operators. Imports of other domains
    // are skipped here, and nodes that use them are refused later.
    for (const auto& o : model.opset_import())
        if (o.domain().empty() || o.domain() == "ai.onnx") g.opset = o.version();
    // Zero is the initial value, so it means that no matching import was found.
    if (g.opset == 0)
        return std::unexpected(fail("the model imports no version of the standard operator set"));
    if (g.opset < 7 || g.opset > 13)
        return std::unexpected(fail(fmt::format("operator set {} is not supported (7 to 13 are)", g.opset)));

    const auto& pg = model.graph();
    std::unordered_map<std::string, int> ids;
    // Looks a name up or gives it the next id on first use. Because of this a node may refer to a
    // value that nothing produces, which infer() detects later.
    auto id_of = [&](const std::string& name) {
        auto it = ids.find(name);
        if (it != ids.end()) return it->second;
        int id = g.add_value(name);
        ids.emplace(name, id);
        return id;
    };

    for (const auto& init : pg.initializer()) {
        auto t = convert_tensor(init, fmt::format("initializer {}", quoted_name(init.name())));
        if (!t) return std::unexpected(t.error());
        g.constants[id_of(init.name())] = *t;
    }

    // Declared inputs: each must be a graph input, and every graph input that
    // has no initializer must be declared.
    std::unordered_map<std::string, const onnx::ValueInfoProto*> graph_inputs;
    // The stored pointers refer into `model`, which lives until this function returns.
    for (const auto& in : pg.input()) graph_inputs.emplace(in.name(), &in);
    for (const auto& ts : spec.inputs) {
        auto it = graph_inputs.find(ts.name);
        if (it == graph_inputs.end())
            return std::unexpected(
                fail(fmt::format("the graph has no input named {}", quoted_name(ts.name))));
        // Sizes must be fixed apart from a single time axis. The marker is tested before the range
        // check because it is negative and would be rejected there.
        int time_axes = 0;
        for (auto d : ts.shape) {
            if (d == kTime)
                ++time_axes;
            else if (d < 0 || d > kMaxElements)
                return std::unexpected(fail(fmt::format("input {} is declared with an invalid dimension {}",
                                                        quoted_name(ts.name), d)));
        }
        if (time_axes != 1)
            return std::unexpected(fail(
                fmt::format("input {} must be declared with exactly one time axis", quoted_name(ts.name))));
        const auto& type = it->second->type();
        if (type.has_tensor_type() && type.tensor_type().elem_type() != onnx::TensorProto::FLOAT)
            return std::unexpected(
                fail(fmt::format("input {} is not float32 in the graph", quoted_name(ts.name))));
        bool has_shape = false;
        auto dims = proto_dims(*it->second, has_shape);
        if (has_shape) {
            // Ranks must agree, and sizes are compared where both sides know them. A graph shape
            // of {-2, 80} accepts a declared {-1, 80} but rejects {-1, 64}.
            bool ok = dims.size() == ts.shape.size();
            for (std::size_t k = 0; ok && k < dims.size(); ++k)
                if (dims[k] >= 0 && ts.shape[k] >= 0 && dims[k] != ts.shape[k]) ok = false;
            if (!ok) {
                Shape gs(dims.begin(), dims.end());
                return std::unexpected(
                    fail(fmt::format("input {} is declared as {} but the graph has {}", quoted_name(ts.name),
                                     shape_text(ts.shape), shape_text(gs))));
            }
        }
        int id = id_of(ts.name);
        // Comparing ids catches a name that the spec lists twice.
        for (int prev : g.inputs)
            if (prev == id)
                return std::unexpected(fail(fmt::format("input {} is declared twice", quoted_name(ts.name))));
        g.constants[id] = nullptr;  // a declared input overrides an initializer default
        g.inputs.push_back(id);
        g.input_shapes.push_back(ts.shape);
    }
    // Models may list their initializers among the graph inputs as well. Those already have a
    // constant and pass, while an input with neither a constant nor a declaration would have no
    // data.
    for (const auto& in : pg.input()) {
        int id = id_of(in.name());
        bool declared = false;
        for (int d : g.inputs) declared = declared || d == id;
        if (!declared && !g.constants[id])
            return std::unexpected(
                fail(fmt::format("graph input {} is not declared", quoted_name(in.name()))));
    }

    for (const auto& pn : pg.node()) {
        Node n;
        n.op = pn.op_type();
        n.name = pn.name();
        if (!pn.domain().empty() && pn.domain() != "ai.onnx")
            return std::unexpected(
                fail(fmt::format("unsupported operator {}.{} (node {})", escaped_name(pn.domain()),
                                 escaped_name(n.op), quoted_name(n.name))));
        // An empty name marks an omitted optional argument. Storing -1 keeps the later arguments
        // at their positions, which give them their meaning.
        for (const auto& in : pn.input()) n.inputs.push_back(in.empty() ? -1 : id_of(in));
        for (const auto& out : pn.output()) n.outputs.push_back(out.empty() ? -1 : id_of(out));
        for (const auto& a : pn.attribute()) {
            // The label is built from op and name, so both must be set before attributes are
            // converted.
            auto attr = convert_attr(a, n.label());
            if (!attr) return std::unexpected(attr.error());
            n.attrs[a.name()] = std::move(*attr);
        }
        g.nodes.push_back(std::move(n));
    }

    // Without a request the graph's own outputs are taken in their order. Otherwise the order of
    // the spec decides, and a name must be one of the graph's outputs, so an intermediate value
    // cannot be selected.
    if (spec.outputs.empty()) {
        for (const auto& out : pg.output()) g.outputs.push_back(id_of(out.name()));
    } else {
        for (const auto& name : spec.outputs) {
            bool found = false;
            for (const auto& out : pg.output()) found = found || out.name() == name;
            if (!found)
                return std::unexpected(
                    fail(fmt::format("the graph has no output named {}", quoted_name(name))));
            g.outputs.push_back(id_of(name));
        }
    }
    if (g.outputs.empty()) return std::unexpected(fail("the graph has no outputs"));
    return g;
}

}  // namespace onnx_stream::detail

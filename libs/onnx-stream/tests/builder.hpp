// Builds small ONNX models in memory for operator tests.
#pragma once
#include <onnx/onnx_pb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace onnx_stream::testing {

// Collects a graph in a protobuf model and serializes it on request. Inputs, outputs and constants
// return the builder for chaining, while node() returns the new node so that attributes can be set
// on it. Nothing is validated, which lets tests build broken graphs on purpose.
class Builder {
public:
    explicit Builder(std::int64_t opset = 12) {
        model_.set_ir_version(7);
        model_.add_opset_import()->set_version(opset);
        model_.mutable_graph()->set_name("test");
    }

    // A float input; -1 in `dims` is the symbolic time axis.
    Builder& input(const std::string& name, std::initializer_list<std::int64_t> dims) {
        auto* v = model_.mutable_graph()->add_input();
        v->set_name(name);
        auto* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(onnx::TensorProto::FLOAT);
        for (auto d : dims) {
            auto* dim = t->mutable_shape()->add_dim();
            if (d < 0)
                dim->set_dim_param("S");
            else
                dim->set_dim_value(d);
        }
        return *this;
    }

    // Declares only the element type and leaves the shape open, so the loader has to infer it.
    Builder& output(const std::string& name) {
        auto* v = model_.mutable_graph()->add_output();
        v->set_name(name);
        v->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
        return *this;
    }

    // Stores the values as raw bytes, four per float, while ints() fills the typed field, so the
    // two helpers use both ways ONNX has of storing a constant. The number of values is not
    // compared with `dims`.
    Builder& floats(const std::string& name, std::initializer_list<std::int64_t> dims,
                    const std::vector<float>& data) {
        auto* t = model_.mutable_graph()->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        for (auto d : dims) t->add_dims(d);
        t->set_raw_data(std::string(reinterpret_cast<const char*>(data.data()), data.size() * 4));
        return *this;
    }

    Builder& ints(const std::string& name, std::initializer_list<std::int64_t> dims,
                  const std::vector<std::int64_t>& data) {
        auto* t = model_.mutable_graph()->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::INT64);
        for (auto d : dims) t->add_dims(d);
        for (auto v : data) t->add_int64_data(v);
        return *this;
    }

    // Nodes keep the order of the calls, which matters because a node must come after those that
    // compute its inputs. An empty string in `in` stands for an omitted optional input.
    onnx::NodeProto& node(const std::string& op, std::initializer_list<std::string> in,
                          std::initializer_list<std::string> out, const std::string& name = "") {
        auto* n = model_.mutable_graph()->add_node();
        n->set_op_type(op);
        // The node is already in the graph when it is counted, so an unnamed Relu added first
        // becomes Relu1.
        n->set_name(name.empty() ? op + std::to_string(model_.graph().node_size()) : name);
        for (const auto& s : in) n->add_input(s);
        for (const auto& s : out) n->add_output(s);
        return *n;
    }

    std::vector<std::byte> bytes() const {
        const std::string s = model_.SerializeAsString();
        std::vector<std::byte> b(s.size());
        std::memcpy(b.data(), s.data(), s.size());
        return b;
    }

private:
    onnx::ModelProto model_;
};

// The three setters append an attribute without looking for an existing one, so set each key once
// per node. The type must be set along with the value, as readers use it to choose the field.
inline void set_int(onnx::NodeProto& n, const std::string& key, std::int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
}

inline void set_ints(onnx::NodeProto& n, const std::string& key, std::initializer_list<std::int64_t> v) {
    auto* a = n.add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
}

inline void set_string(onnx::NodeProto& n, const std::string& key, const std::string& v) {
    auto* a = n.add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
}

}  // namespace onnx_stream::testing

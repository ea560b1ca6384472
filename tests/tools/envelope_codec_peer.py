#!/usr/bin/python3
"""The second reader and writer of the envelope interop test.

Speaks the line protocol of the envelope_codec tool (decode <hex>, encode
<json>) with the same JSON, but through the Python Protocol Buffers runtime
and a .proto compiled at start: an implementation that shares no code with
the one under test.

Usage: envelope_codec_peer.py <protoc> <file.proto>
"""
import json
import os
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.descriptor import FieldDescriptor


def load(protoc, proto):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run([protoc, "-I", os.path.dirname(proto), "--descriptor_set_out=" + out,
                        os.path.basename(proto)], check=True)
        with open(out, "rb") as f:
            fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    desc = pool.FindMessageTypeByName("envelope.ServerEnvelope")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


def key_of(msg, field):
    # The envelope's variants go by their message names.
    if msg.DESCRIPTOR.full_name == "envelope.ServerEnvelope":
        return field.message_type.name
    return field.name


def value_json(field, v):
    if field.type == FieldDescriptor.TYPE_BYTES:
        return v.hex()
    if field.type == FieldDescriptor.TYPE_MESSAGE:
        return to_json(v)
    return v


def unknown_json(msg):
    out = []
    for u in msg.UnknownFields():
        item = {"field": u.field_number, "wire": u.wire_type}
        if u.wire_type == 2:
            item["data"] = bytes(u.data).hex()
        elif u.wire_type == 3:
            item["group"] = True
        else:
            item["value"] = u.data
        out.append(item)
    return out


def to_json(msg):
    out = {}
    for field in msg.DESCRIPTOR.fields:
        v = getattr(msg, field.name)
        if field.label == FieldDescriptor.LABEL_REPEATED:
            if len(v):
                out[key_of(msg, field)] = [value_json(field, e) for e in v]
        elif field.type == FieldDescriptor.TYPE_MESSAGE or field.containing_oneof is not None:
            if msg.HasField(field.name):
                out[key_of(msg, field)] = value_json(field, v)
        elif v != field.default_value:
            out[key_of(msg, field)] = value_json(field, v)
    unknown = unknown_json(msg)
    if unknown:
        out["unknown"] = unknown
    return out


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def unknown_bytes(items):
    out = bytearray()
    for u in items:
        out += varint(u["field"] << 3 | u["wire"])
        if u["wire"] == 0:
            out += varint(u["value"])
        elif u["wire"] == 1:
            out += u["value"].to_bytes(8, "little")
        elif u["wire"] == 5:
            out += u["value"].to_bytes(4, "little")
        else:
            data = bytes.fromhex(u["data"])
            out += varint(len(data)) + data
    return bytes(out)


def from_json(msg, obj):
    fields = {key_of(msg, f): f for f in msg.DESCRIPTOR.fields}
    for key, v in obj.items():
        if key == "unknown":
            continue
        field = fields[key]
        if field.label == FieldDescriptor.LABEL_REPEATED:
            target = getattr(msg, field.name)
            for e in v:
                if field.type == FieldDescriptor.TYPE_MESSAGE:
                    from_json(target.add(), e)
                elif field.type == FieldDescriptor.TYPE_BYTES:
                    target.append(bytes.fromhex(e))
                else:
                    target.append(e)
        elif field.type == FieldDescriptor.TYPE_MESSAGE:
            sub = getattr(msg, field.name)
            sub.SetInParent()
            from_json(sub, v)
        elif field.type == FieldDescriptor.TYPE_BYTES:
            setattr(msg, field.name, bytes.fromhex(v))
        else:
            setattr(msg, field.name, v)
    # Unknown fields go in as raw bytes, which the runtime keeps as unknown.
    if "unknown" in obj:
        msg.MergeFromString(unknown_bytes(obj["unknown"]))


def run(envelope_class, line):
    command, _, arg = line.partition(" ")
    try:
        if command == "decode":
            msg = envelope_class()
            msg.ParseFromString(bytes.fromhex(arg))
            return json.dumps(to_json(msg), separators=(",", ":"), ensure_ascii=False)
        if command == "encode":
            msg = envelope_class()
            from_json(msg, json.loads(arg))
            return msg.SerializeToString().hex()
        return "error: unknown command " + command
    except Exception as e:  # the peer reports every failure as a line
        return "error: python: %s" % (str(e).replace("\n", " "),)


def main():
    envelope_class = load(sys.argv[1], sys.argv[2])
    for line in sys.stdin:
        print(run(envelope_class, line.rstrip("\n")), flush=False)


if __name__ == "__main__":
    main()

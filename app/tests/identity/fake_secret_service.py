#!/usr/bin/python3
"""A small Secret Service for the credential-store tests, on the session bus it is started on.

It holds one collection ("login", the default alias) with at most one item, and does only what
libsecret asks of it when the desktop reads, unlocks and writes its identity entry: plain
sessions, SearchItems, GetSecrets, Unlock with a prompt, ReadAlias, CreateCollection (the one it
has), CreateItem.

How it behaves is read from the JSON control file (argv[1]) at every call, so a test changes it
between steps without talking to this process:
  {"secret": "text" or null,   the item's secret; null for no item
   "locked": bool,             the collection and its item are locked
   "prompt": "accept" | "dismiss",   what the unlock prompt's user does
   "deny": bool,               every call fails with AccessDenied
   "attributes": {...}}        the item's lookup attributes (CreateItem sets them)
After every call it rewrites argv[2] with what it saw: {"prompts": n, "secret": text or null}.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"
BASE = "/org/freedesktop/secrets"
COLLECTION_PATH = BASE + "/collection/login"
ITEM_PATH = COLLECTION_PATH + "/1"
SESSION_PATH = BASE + "/session/1"

control_path, status_path = sys.argv[1], sys.argv[2]
seen = {"prompts": 0}


def control():
    with open(control_path) as f:
        state = json.load(f)
    if state.get("deny"):
        raise dbus.exceptions.DBusException("denied by the test", name="org.freedesktop.DBus.Error.AccessDenied")
    return state


def update(**changes):
    with open(control_path) as f:
        state = json.load(f)
    state.update(changes)
    with open(control_path, "w") as f:
        json.dump(state, f)


def report():
    with open(control_path) as f:
        state = json.load(f)
    with open(status_path + ".tmp", "w") as f:
        json.dump({"prompts": seen["prompts"], "secret": state.get("secret")}, f)
    os.replace(status_path + ".tmp", status_path)


def item_attributes(state):
    return dbus.Dictionary(state.get("attributes", {}), signature="ss")


class Properties(dbus.service.Object):
    def properties(self, interface):
        return {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties(interface), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        pass


def secret_struct(text):
    return dbus.Struct(
        (dbus.ObjectPath(SESSION_PATH), dbus.ByteArray(b""), dbus.ByteArray(text.encode()), "text/plain"),
        signature="oayays",
    )


class Service(Properties):
    def properties(self, interface):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        control()
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("plain only", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, wanted):
        state = control()
        found = state.get("secret") is not None and all(
            state.get("attributes", {}).get(k) == v for k, v in wanted.items()
        )
        paths = [dbus.ObjectPath(ITEM_PATH)] if found else []
        report()
        if state.get("locked"):
            return dbus.Array([], signature="o"), dbus.Array(paths, signature="o")
        return dbus.Array(paths, signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        state = control()
        if not state.get("locked"):
            return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")
        prompt.objects = [dbus.ObjectPath(o) for o in objects]
        return dbus.Array([], signature="o"), dbus.ObjectPath(prompt.path)

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, _session):
        state = control()
        out = {}
        if not state.get("locked") and state.get("secret") is not None:
            for path in items:
                if path == ITEM_PATH:
                    out[path] = secret_struct(state["secret"])
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _properties, _alias):
        control()
        return dbus.ObjectPath(COLLECTION_PATH), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        control()
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")


class Collection(Properties):
    def properties(self, interface):
        state = control()
        items = [dbus.ObjectPath(ITEM_PATH)] if state.get("secret") is not None else []
        return {
            "Items": dbus.Array(items, signature="o"),
            "Label": "Login",
            "Locked": dbus.Boolean(bool(state.get("locked"))),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, _replace):
        state = control()
        if state.get("locked"):
            raise dbus.exceptions.DBusException("locked", name="org.freedesktop.Secret.Error.IsLocked")
        given = properties.get("org.freedesktop.Secret.Item.Attributes", {})
        update(secret=bytes(secret[2]).decode(), attributes={str(k): str(v) for k, v in given.items()})
        report()
        return dbus.ObjectPath(ITEM_PATH), dbus.ObjectPath("/")


class Item(Properties):
    def properties(self, interface):
        state = control()
        return {
            "Locked": dbus.Boolean(bool(state.get("locked"))),
            "Attributes": item_attributes(state),
            "Label": "Korvane identity",
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, _session):
        state = control()
        if state.get("locked"):
            raise dbus.exceptions.DBusException("locked", name="org.freedesktop.Secret.Error.IsLocked")
        return secret_struct(state.get("secret") or "")

    @dbus.service.method(ITEM, in_signature="(oayays)")
    def SetSecret(self, secret):
        update(secret=bytes(secret[2]).decode())
        report()


class Prompt(Properties):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.objects = []  # what the pending Unlock asked for

    @dbus.service.method(PROMPT, in_signature="s")
    def Prompt(self, _window_id):
        state = control()
        seen["prompts"] += 1
        accepted = state.get("prompt") == "accept"
        if accepted:
            update(locked=False)
        report()
        unlocked = dbus.Array(self.objects if accepted else [], signature="o")
        GLib.idle_add(lambda: self.Completed(not accepted, dbus.types.Array(unlocked, signature="o", variant_level=1)))

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        self.Completed(True, dbus.String("", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
Service(bus, BASE)
Collection(bus, COLLECTION_PATH)
Collection(bus, BASE + "/aliases/default")  # libsecret writes to the default alias's path
Item(bus, ITEM_PATH)
prompt = Prompt(bus, BASE + "/prompt/1")
name = dbus.service.BusName("org.freedesktop.secrets", bus)
report()
GLib.MainLoop().run()

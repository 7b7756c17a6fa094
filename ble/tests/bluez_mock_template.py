'''A mocked bluetoothd for the BlueZ backend's tests: python-dbusmock's bluez5 template, plus the
GATT side a Korvane link uses (GattService1 and GattCharacteristic1 objects, StartNotify,
WriteValue, MTU, ServicesResolved) and switches that make BlueZ misbehave.

Control interface org.korvane.BluezMock on "/" (plain argument types only):

  AddMeshAdapter(name s, powered b) -> o       an adapter /org/bluez/NAME
  SetPowered(name s, on b)                     powering off drops every link of the adapter
  RefuseDiscovery(name s, refuse b)            StartDiscovery answers org.bluez.Error.Failed
  AddMeshDevice(name s, address s, rssi n, data ay, connect s, mtu q, characteristic b, acquire b) -> o
      a device advertising the mesh service with `data` as its service data; `acquire` lets its
      characteristics hand out a write socket (AcquireWrite), otherwise AcquireWrite is refused
      with org.bluez.Error.NotSupported. `connect`:
      "ok"          Connect succeeds, the GATT objects appear, then ServicesResolved
      "error"       Connect fails with org.bluez.Error.Failed
      "unresolved"  Connect succeeds but ServicesResolved never comes
      `characteristic` false leaves the mesh characteristic out of the device's service.
  Advertise(name s, address s, rssi n, uuids as, data ay) -> b
      one advertisement heard, passed through the discovery filter as bluetoothd does (below):
      False when it was dropped. The first one that passes makes the device object (link
      behaviour as AddMeshDevice's defaults: "ok", MTU 185, the mesh characteristic, no write
      socket); later ones update its RSSI, ServiceData and UUIDs. `uuids` is the advertised
      service list, `data` the service data of the mesh service (empty: none).
  AddOddDevice(name s, address s) -> o         a device whose properties have the wrong types
  EmitOddSignals(name s, address s)            ObjectManager and PropertiesChanged signals of the
                                               wrong shape about a device
  RemoveMeshDevice(name s, address s)
  DropLink(name s, address s)                  the peripheral goes away: Connected false
  Notify(name s, address s, value ay)          a notification on the mesh characteristic
  EndNotify(name s, address s)                 Notifying false on the mesh characteristic
  FailWrites(name s, address s, text s)        every later WriteValue fails with `text`, and an
                                               acquired write socket is shut
  Writes(name s, address s) -> aay             the values written so far
  Connects(name s, address s) -> u             how many times Connect was called
  Discovering(name s) -> b

Discovery filter (SetDiscoveryFilter), applied to Advertise as bluetoothd applies it: nothing is
reported while the adapter is not discovering; a filter's UUIDs match only the advertised service
list, never service-data keys; a filter's RSSI drops weaker advertisements; without UUIDs, RSSI or
Pathloss the discovery is unfiltered, and a device's RSSI is then updated only when it moved by
8 dB or more; DuplicateData repeats ServiceData on every advertisement, otherwise only a change is
signalled. Devices added with AddMeshDevice are already known, as a device bluetoothd remembers.
'''

import socket

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (the template's methods and constants)
from dbusmock.templates import bluez5

CONTROL_IFACE = 'org.korvane.BluezMock'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
MESH_SERVICE = '6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e'
MESH_CHAR = '6f1b1002-9c3a-4d4e-b1b1-6b6f7276616e'
OTHER_CHAR = '00002a00-0000-1000-8000-00805f9b34fb'
KEPT_WRITES = 100000


def load(mock, parameters):
    bluez5.load(mock, parameters)


def _manager():
    return mockobject.objects['/']


def _adapter_path(name):
    return '/org/bluez/' + name


def _device_path(name, address):
    return _adapter_path(name) + '/dev_' + address.replace(':', '_').upper()


def _device(name, address):
    path = _device_path(name, address)
    if path not in mockobject.objects:
        raise dbus.exceptions.DBusException('no device ' + path, name='org.bluez.Error.DoesNotExist')
    return mockobject.objects[path]


def _changed(obj, iface, props, invalidated=None):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [iface, props, invalidated or []])


def _set(obj, iface, name, value):
    obj.props[iface][name] = value
    _changed(obj, iface, {name: value})


# --- adapter -------------------------------------------------------------------------------------

def _start_discovery(adapter):
    props = adapter.props[bluez5.ADAPTER_IFACE]
    if not props['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    if getattr(adapter, 'refuse_discovery', False):
        raise dbus.exceptions.DBusException('Operation failed', name='org.bluez.Error.Failed')
    if props['Discovering']:
        raise dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress')
    _set(adapter, bluez5.ADAPTER_IFACE, 'Discovering', dbus.Boolean(True, variant_level=1))


def _stop_discovery(adapter):
    if not adapter.props[bluez5.ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    _set(adapter, bluez5.ADAPTER_IFACE, 'Discovering', dbus.Boolean(False, variant_level=1))


RSSI_DELTA_THRESHOLD = 8  # what an unfiltered discovery takes for a new reading


def _set_discovery_filter(adapter, discovery_filter):
    adapter.discovery_filter = dict(discovery_filter)


def _filter_passes(discovery_filter, uuids, rssi):
    wanted = [str(u).lower() for u in discovery_filter.get('UUIDs', [])]
    if wanted and not any(str(u).lower() in wanted for u in uuids):
        return False
    if 'RSSI' in discovery_filter and rssi < int(discovery_filter['RSSI']):
        return False
    return True


def _unfiltered(discovery_filter):
    return not discovery_filter.get('UUIDs') and 'RSSI' not in discovery_filter and \
        'Pathloss' not in discovery_filter


@dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='o')
def AddMeshAdapter(self, name, powered):
    path = bluez5.AddAdapter(self, name, 'korvane-test')
    adapter = mockobject.objects[path]
    adapter.AddMethods(bluez5.ADAPTER_IFACE, [
        ('StartDiscovery', '', '', _start_discovery),
        ('StopDiscovery', '', '', _stop_discovery),
        ('SetDiscoveryFilter', 'a{sv}', '', _set_discovery_filter),
    ])
    adapter.refuse_discovery = False
    if not powered:
        _set(adapter, bluez5.ADAPTER_IFACE, 'Powered', dbus.Boolean(False, variant_level=1))
    return dbus.ObjectPath(path)


@dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, name, on):
    adapter = mockobject.objects[_adapter_path(name)]
    if not on:
        for path, obj in list(mockobject.objects.items()):
            if path.startswith(_adapter_path(name) + '/dev_') and getattr(obj, 'connected', False):
                _drop_link(obj)
        if adapter.props[bluez5.ADAPTER_IFACE]['Discovering']:
            _set(adapter, bluez5.ADAPTER_IFACE, 'Discovering', dbus.Boolean(False, variant_level=1))
    _set(adapter, bluez5.ADAPTER_IFACE, 'Powered', dbus.Boolean(bool(on), variant_level=1))


@dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='')
def RefuseDiscovery(self, name, refuse):
    mockobject.objects[_adapter_path(name)].refuse_discovery = bool(refuse)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='b')
def Discovering(self, name):
    return bool(mockobject.objects[_adapter_path(name)].props[bluez5.ADAPTER_IFACE]['Discovering'])


# --- devices -------------------------------------------------------------------------------------

def _gatt_paths(device_path):
    service = device_path + '/service0010'
    return service, service + '/char0011', service + '/char0013'


def _add_gatt(device):
    service, char, other = _gatt_paths(device.path)
    manager = _manager()
    service_props = {
        'UUID': dbus.String(MESH_SERVICE, variant_level=1),
        'Device': dbus.ObjectPath(device.path, variant_level=1),
        'Primary': dbus.Boolean(True, variant_level=1),
    }
    manager.AddObject(service, SERVICE_IFACE, service_props, [])
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                       [dbus.ObjectPath(service), {SERVICE_IFACE: service_props}])
    chars = [(other, OTHER_CHAR)]
    if device.with_characteristic:
        chars.append((char, MESH_CHAR))
    for path, uuid in chars:
        props = {
            'UUID': dbus.String(uuid, variant_level=1),
            'Service': dbus.ObjectPath(service, variant_level=1),
            'Value': dbus.Array([], signature='y', variant_level=1),
            'Notifying': dbus.Boolean(False, variant_level=1),
            'Flags': dbus.Array(['notify', 'write-without-response'], signature='s', variant_level=1),
            'MTU': dbus.UInt16(device.mtu, variant_level=1),
        }
        manager.AddObject(path, CHAR_IFACE, props, [
            ('StartNotify', '', '', _start_notify),
            ('StopNotify', '', '', _stop_notify),
            ('WriteValue', 'aya{sv}', '', _write_value),
            ('AcquireWrite', 'a{sv}', 'hq', _acquire_write),
            ('ReadValue', 'a{sv}', 'ay', 'ret = self.props["%s"]["Value"]' % CHAR_IFACE),
        ])
        obj = mockobject.objects[path]
        obj.device = device
        manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                           [dbus.ObjectPath(path), {CHAR_IFACE: props}])


def _remove_gatt(device):
    manager = _manager()
    service, char, other = _gatt_paths(device.path)
    for path, iface in ((char, CHAR_IFACE), (other, CHAR_IFACE), (service, SERVICE_IFACE)):
        if path in mockobject.objects:
            manager.RemoveObject(path)
            manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), [iface]])


def _connect(device):
    device.connects += 1
    if device.behaviour == 'error':
        raise dbus.exceptions.DBusException('le-connection-abort-by-local', name='org.bluez.Error.Failed')
    if device.connected:
        raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
    device.connected = True
    _set(device, bluez5.DEVICE_IFACE, 'Connected', dbus.Boolean(True, variant_level=1))
    _add_gatt(device)
    if device.behaviour != 'unresolved':
        _set(device, bluez5.DEVICE_IFACE, 'ServicesResolved', dbus.Boolean(True, variant_level=1))


def _drop_link(device):
    device.connected = False
    _shut_write_socket(device)
    _remove_gatt(device)
    device.props[bluez5.DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
    device.props[bluez5.DEVICE_IFACE]['Connected'] = dbus.Boolean(False, variant_level=1)
    _changed(device, bluez5.DEVICE_IFACE, {
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
    })


def _disconnect(device):
    if not device.connected:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    _drop_link(device)


def _start_notify(char):
    _set(char, CHAR_IFACE, 'Notifying', dbus.Boolean(True, variant_level=1))


def _stop_notify(char):
    _set(char, CHAR_IFACE, 'Notifying', dbus.Boolean(False, variant_level=1))


def _write_value(char, value, options):
    device = char.device
    if device.write_error:
        raise dbus.exceptions.DBusException(device.write_error, name='org.bluez.Error.Failed')
    if len(device.writes) < KEPT_WRITES:
        device.writes.append((bytes(value), str(options.get('type', ''))))


def _acquire_write(char, _options):
    device = char.device
    if not device.acquire:
        raise dbus.exceptions.DBusException('Operation is not supported', name='org.bluez.Error.NotSupported')
    _shut_write_socket(device)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setblocking(False)
    device.write_socket = ours

    def readable(_fd, _condition):
        while True:
            try:
                data = ours.recv(65536)
            except BlockingIOError:
                return True
            except OSError:
                data = b''
            if not data:
                return False
            if len(device.writes) < KEPT_WRITES:  # a benchmark writes millions
                device.writes.append((data, 'acquired'))

    GLib.io_add_watch(ours.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, readable)
    fd = dbus.types.UnixFd(theirs.fileno())  # a duplicate goes out with the reply
    theirs.close()
    return (fd, dbus.UInt16(device.mtu))


def _shut_write_socket(device):
    sock = getattr(device, 'write_socket', None)
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        device.write_socket = None


def _service_data(data):
    entries = {}
    if len(data) > 0:
        entries[MESH_SERVICE] = dbus.Array(data, signature='y', variant_level=1)
    return dbus.Dictionary(entries, signature='sv', variant_level=1)


def _add_device(manager, name, address, rssi, uuids, data, connect, mtu, characteristic, acquire):
    path = _device_path(name, address)
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Name': dbus.String('phone', variant_level=1),
        'Alias': dbus.String('phone', variant_level=1),
        'Adapter': dbus.ObjectPath(_adapter_path(name), variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'RSSI': dbus.Int16(rssi, variant_level=1),
        'UUIDs': dbus.Array([str(u) for u in uuids], signature='s', variant_level=1),
        'ServiceData': _service_data(data),
    }
    manager.AddObject(path, bluez5.DEVICE_IFACE, props, [
        ('Connect', '', '', _connect),
        ('Disconnect', '', '', _disconnect),
    ])
    device = mockobject.objects[path]
    device.connected = False
    device.behaviour = str(connect)
    device.mtu = int(mtu)
    device.with_characteristic = bool(characteristic)
    device.acquire = bool(acquire)
    device.write_socket = None
    device.write_error = ''
    device.writes = []
    device.connects = 0
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                       [dbus.ObjectPath(path), {bluez5.DEVICE_IFACE: props}])
    return dbus.ObjectPath(path)


@dbus.service.method(CONTROL_IFACE, in_signature='ssnaysqbb', out_signature='o')
def AddMeshDevice(self, name, address, rssi, data, connect, mtu, characteristic, acquire):
    return _add_device(self, name, address, rssi, [MESH_SERVICE], data, connect, mtu, characteristic, acquire)


@dbus.service.method(CONTROL_IFACE, in_signature='ssnasay', out_signature='b')
def Advertise(self, name, address, rssi, uuids, data):
    adapter = mockobject.objects[_adapter_path(name)]
    if not adapter.props[bluez5.ADAPTER_IFACE]['Discovering']:
        return False
    discovery_filter = getattr(adapter, 'discovery_filter', {})
    if not _filter_passes(discovery_filter, uuids, rssi):
        return False
    path = _device_path(name, address)
    if path not in mockobject.objects:
        _add_device(self, name, address, rssi, uuids, data, 'ok', 185, True, False)
        return True
    device = mockobject.objects[path]
    props = device.props[bluez5.DEVICE_IFACE]
    changed = {}
    old_rssi = props.get('RSSI')
    if old_rssi is None or not _unfiltered(discovery_filter) or \
            abs(int(old_rssi) - int(rssi)) >= RSSI_DELTA_THRESHOLD:
        changed['RSSI'] = dbus.Int16(rssi, variant_level=1)
    service_data = _service_data(data)
    if discovery_filter.get('DuplicateData', False) or dict(props.get('ServiceData', {})) != dict(service_data):
        changed['ServiceData'] = service_data
    listed = dbus.Array([str(u) for u in uuids], signature='s', variant_level=1)
    if [str(u) for u in props.get('UUIDs', [])] != [str(u) for u in uuids]:
        changed['UUIDs'] = listed
    for key, value in changed.items():
        props[key] = value
    if changed:
        _changed(device, bluez5.DEVICE_IFACE, changed)
    return True


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='o')
def AddOddDevice(self, name, address):
    path = _device_path(name, address)
    props = {
        'Address': dbus.Int32(7, variant_level=1),
        'Adapter': dbus.String('not a path', variant_level=1),
        'RSSI': dbus.String('loud', variant_level=1),
        'Connected': dbus.String('yes', variant_level=1),
        'UUIDs': dbus.Array([1, 2], signature='i', variant_level=1),
        'ServiceData': dbus.Dictionary({
            MESH_SERVICE: dbus.Array([7] * 300, signature='y', variant_level=1),
            'not-a-uuid': dbus.Array([1], signature='y', variant_level=1),
            OTHER_CHAR: dbus.String('text', variant_level=1),
        }, signature='sv', variant_level=1),
    }
    self.AddObject(path, bluez5.DEVICE_IFACE, props, [])
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                          [dbus.ObjectPath(path), {bluez5.DEVICE_IFACE: props}])
    return dbus.ObjectPath(path)


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def EmitOddSignals(self, name, address):
    device = _device(name, address)
    manager = _manager()
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'ss', ['x', 'y'])
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'o', [dbus.ObjectPath(device.path)])
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'i', [7])
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        bluez5.DEVICE_IFACE,
        {
            'RSSI': dbus.String('loud', variant_level=1),
            'Connected': dbus.Int32(1, variant_level=1),
            'ServiceData': dbus.Array([1, 2], signature='i', variant_level=1),
        },
        [],
    ])


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def RemoveMeshDevice(self, name, address):
    device = _device(name, address)
    _remove_gatt(device)
    self.RemoveObject(device.path)
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                          [dbus.ObjectPath(device.path), [bluez5.DEVICE_IFACE]])


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def DropLink(self, name, address):
    device = _device(name, address)
    if device.connected:
        _drop_link(device)


def _mesh_char(name, address):
    _, char, _ = _gatt_paths(_device_path(name, address))
    if char not in mockobject.objects:
        raise dbus.exceptions.DBusException('no characteristic', name='org.bluez.Error.DoesNotExist')
    return mockobject.objects[char]


@dbus.service.method(CONTROL_IFACE, in_signature='ssay', out_signature='')
def Notify(self, name, address, value):
    char = _mesh_char(name, address)
    _set(char, CHAR_IFACE, 'Value', dbus.Array(value, signature='y', variant_level=1))


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def EndNotify(self, name, address):
    _stop_notify(_mesh_char(name, address))


@dbus.service.method(CONTROL_IFACE, in_signature='sss', out_signature='')
def FailWrites(self, name, address, text):
    device = _device(name, address)
    device.write_error = str(text)
    _shut_write_socket(device)


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='aay')
def Writes(self, name, address):
    return [dbus.ByteArray(value) for value, _ in _device(name, address).writes]


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='as')
def WriteTypes(self, name, address):
    return [kind for _, kind in _device(name, address).writes]


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='u')
def Connects(self, name, address):
    return _device(name, address).connects

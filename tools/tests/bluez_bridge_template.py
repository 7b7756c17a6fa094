'''A mocked bluetoothd whose devices are the phones of a simulated-radio world: the BlueZ backend's
end-to-end tests run the desktop transport on BlueZ against phones of the phone simulator.

Parameters (dbusmock -p JSON): "world" (the KORVANE_SIM_DIR folder) and "central" (this desktop's
name: its file under centrals/ gives its position, and it is the name sent in "connect").

Every 250 ms, while discovery runs, each phone advertising in the world and in range of the
central is an advertisement heard, passed through the discovery filter as bluetoothd does: a
filter's UUIDs match only the advertised service list (never service-data keys), a filter's RSSI
drops weaker ones, and what does not pass is neither created nor updated. One that passes appears
as an org.bluez.Device1 with its RSSI (the simulated radio's path loss) and its service data;
later rounds update the RSSI (only by 8 dB or more when the discovery is unfiltered: no UUIDs, RSSI
or Pathloss) and the service data (every round with DuplicateData, else when it changed). Connect opens the
phone's link socket and speaks the simulated radio's line protocol (docs/sim-radio.md): connect,
discover (which becomes GattService1/GattCharacteristic1 objects, then ServicesResolved),
open-notifications and subscribe on StartNotify, write on WriteValue; the phone's notify lines
become PropertiesChanged(Value). The socket closing ends the link (Connected false).
'''

import base64
import glob
import json
import math
import os
import random
import select
import socket

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates.bluez5 import *  # noqa: F401,F403
from dbusmock.templates import bluez5

SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
ADAPTER = '/org/bluez/hci0'
ANSWER_TIMEOUT = 10.0

state = {}


def load(mock, parameters):
    bluez5.load(mock, parameters)
    state['world'] = str(parameters['world'])
    state['central'] = str(parameters['central'])
    state['devices'] = {}  # advert uuid -> device mock object
    state['manager'] = mock
    GLib.idle_add(_add_adapter)
    GLib.timeout_add(250, _poll)


def _add_adapter():
    # Once the mock's root object is registered (after load).
    bluez5.AddAdapter(_manager(), 'hci0', 'korvane-bridge')
    adapter = mockobject.objects[ADAPTER]
    adapter.AddMethods(bluez5.ADAPTER_IFACE, [
        ('StartDiscovery', '', '', _start_discovery),
        ('StopDiscovery', '', '', _stop_discovery),
        ('SetDiscoveryFilter', 'a{sv}', '', _set_discovery_filter),
    ])
    adapter.discovery_filter = {}
    return False


def _manager():
    return state['manager']


def _changed(obj, iface, props):
    for name, value in props.items():
        obj.props[iface][name] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [iface, props, []])


def _start_discovery(adapter):
    _changed(adapter, bluez5.ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})


def _stop_discovery(adapter):
    _changed(adapter, bluez5.ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})


RSSI_DELTA_THRESHOLD = 8  # what an unfiltered discovery takes for a new reading


def _set_discovery_filter(adapter, discovery_filter):
    adapter.discovery_filter = dict(discovery_filter)


def _filter_passes(discovery_filter, advert, rssi):
    wanted = [str(u).lower() for u in discovery_filter.get('UUIDs', [])]
    listed = [str(u).lower() for u in advert.get('services') or []]
    if wanted and not any(u in wanted for u in listed):
        return False
    if 'RSSI' in discovery_filter and rssi < int(discovery_filter['RSSI']):
        return False
    return True


def _unfiltered(discovery_filter):
    return not discovery_filter.get('UUIDs') and 'RSSI' not in discovery_filter and \
        'Pathloss' not in discovery_filter


# --- the world -----------------------------------------------------------------------------------

def _central_position():
    try:
        with open(os.path.join(state['world'], 'centrals', state['central'] + '.json')) as f:
            central = json.load(f)
        return float(central.get('x', 0)), float(central.get('y', 0))
    except (OSError, ValueError):
        return 0.0, 0.0


def _adverts():
    out = {}
    for path in glob.glob(os.path.join(state['world'], 'adverts', '*.json')):
        try:
            with open(path) as f:
                advert = json.load(f)
            out[str(advert['uuid']).lower()] = advert
        except (OSError, ValueError, KeyError):
            continue
    return out


def _rssi(advert, position):
    d = math.hypot(float(advert['x']) - position[0], float(advert['y']) - position[1])
    value = float(advert['tx_power']) - 20 * math.log10(max(0.1, d)) + random.uniform(-2, 2)
    value = int(math.floor(abs(value) + 0.5)) * (1 if value >= 0 else -1)
    return value if value >= -100 else None


def _address(uuid):
    digits = uuid.replace('-', '')[-12:].upper()
    return ':'.join(digits[i:i + 2] for i in range(0, 12, 2))


def _service_data(advert):
    data = {}
    for key, text in (advert.get('service_data') or {}).items():
        data[key.lower()] = dbus.Array(base64.b64decode(text), signature='y', variant_level=1)
    return dbus.Dictionary(data, signature='sv', variant_level=1)


def _poll():
    adapter = mockobject.objects.get(ADAPTER)
    if adapter is None:
        return True
    discovering = bool(adapter.props[bluez5.ADAPTER_IFACE]['Discovering'])
    discovery_filter = getattr(adapter, 'discovery_filter', {})
    position = _central_position()
    adverts = _adverts()
    for uuid, advert in adverts.items():
        rssi = _rssi(advert, position)
        heard = discovering and rssi is not None and _filter_passes(discovery_filter, advert, rssi)
        device = state['devices'].get(uuid)
        if device is None:
            if heard:
                _add_device(uuid, advert, rssi)
            continue
        device.advert = advert
        if not heard:
            continue
        props = device.props[bluez5.DEVICE_IFACE]
        changed = {}
        if not _unfiltered(discovery_filter) or abs(int(props['RSSI']) - rssi) >= RSSI_DELTA_THRESHOLD:
            changed['RSSI'] = dbus.Int16(rssi, variant_level=1)
        service_data = _service_data(advert)
        if discovery_filter.get('DuplicateData', False) or dict(props['ServiceData']) != dict(service_data):
            changed['ServiceData'] = service_data
        if changed:
            _changed(device, bluez5.DEVICE_IFACE, changed)
    for uuid, device in list(state['devices'].items()):
        if uuid not in adverts and device.link is None:
            _remove_device(uuid)
    return True


def _add_device(uuid, advert, rssi):
    address = _address(uuid)
    path = ADAPTER + '/dev_' + address.replace(':', '_')
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Alias': dbus.String(str(advert.get('name', 'phone')), variant_level=1),
        'Adapter': dbus.ObjectPath(ADAPTER, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'RSSI': dbus.Int16(rssi, variant_level=1),
        'UUIDs': dbus.Array([s.lower() for s in advert.get('services', [])], signature='s', variant_level=1),
        'ServiceData': _service_data(advert),
    }
    _manager().AddObject(path, bluez5.DEVICE_IFACE, props, [
        ('Connect', '', '', _connect),
        ('Disconnect', '', '', _disconnect),
    ])
    device = mockobject.objects[path]
    device.uuid = uuid
    device.advert = advert
    device.link = None
    state['devices'][uuid] = device
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                          [dbus.ObjectPath(path), {bluez5.DEVICE_IFACE: props}])


def _remove_device(uuid):
    device = state['devices'].pop(uuid)
    _manager().RemoveObject(device.path)
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                          [dbus.ObjectPath(device.path), [bluez5.DEVICE_IFACE]])


# --- links ---------------------------------------------------------------------------------------

class Link:
    '''One link socket to a phone. Requests are answered in order; lines that arrive while an
    answer is awaited (notifications) are handled once it has come.'''

    def __init__(self, device, path):
        self.device = device
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b''
        self.held = []
        self.watch = None
        self.fail_text = None
        self.chars = {}  # characteristic uuid -> mock object

    def send(self, message):
        self.sock.sendall((json.dumps(message) + '\n').encode())

    def _line(self, timeout):
        while b'\n' not in self.buffer:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                raise dbus.exceptions.DBusException('no answer', name='org.bluez.Error.Failed')
            chunk = self.sock.recv(65536)
            if not chunk:
                raise dbus.exceptions.DBusException('link closed', name='org.bluez.Error.Failed')
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\n', 1)
        return json.loads(line)

    def ask(self, message):
        self.send(message)
        while True:
            line = self._line(ANSWER_TIMEOUT)
            if line.get('op') in ('notify', 'end-notifications', 'fail'):
                self.held.append(line)
                continue
            if line.get('op') == 'error':
                raise dbus.exceptions.DBusException(str(line.get('text')), name='org.bluez.Error.Failed')
            return line

    def start_watch(self):
        self.watch = GLib.io_add_watch(self.sock.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._readable)
        GLib.idle_add(self._handle_held)

    def _handle_held(self):
        held, self.held = self.held, []
        for line in held:
            self._unasked(line)
        return False

    def _readable(self, _fd, _condition):
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b''
        if not chunk:
            self.watch = None
            _drop_link(self.device)
            return False
        self.buffer += chunk
        while b'\n' in self.buffer:
            line, self.buffer = self.buffer.split(b'\n', 1)
            try:
                self._unasked(json.loads(line))
            except ValueError:
                pass
        return True

    def _unasked(self, line):
        op = line.get('op')
        if op == 'notify':
            char = self.chars.get(str(line.get('char', '')).lower())
            if char is not None:
                value = dbus.Array(base64.b64decode(line.get('data', '')), signature='y', variant_level=1)
                _changed(char, CHAR_IFACE, {'Value': value})
        elif op == 'end-notifications':
            for char in self.chars.values():
                _changed(char, CHAR_IFACE, {'Notifying': dbus.Boolean(False, variant_level=1)})
        elif op == 'fail':
            self.fail_text = str(line.get('text', 'write failed'))

    def close(self):
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        try:
            self.sock.close()
        except OSError:
            pass


def _connect(device):
    if device.link is not None:
        raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
    advert = device.advert
    socket_path = os.path.join(state['world'], advert['socket'])
    try:
        link = Link(device, socket_path)
    except OSError as error:
        raise dbus.exceptions.DBusException(str(error), name='org.bluez.Error.Failed')
    try:
        x, y = _central_position()
        connected = link.ask({'op': 'connect', 'v': 1, 'central': state['central'], 'x': x, 'y': y})
        services = link.ask({'op': 'discover'})
    except dbus.exceptions.DBusException:
        link.close()
        raise
    device.link = link
    _changed(device, bluez5.DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})
    mtu = int(connected.get('mtu', 23))
    for s_index, service in enumerate(services.get('services', [])):
        service_path = f'{device.path}/service{0x10 + s_index * 0x10:04x}'
        service_props = {
            'UUID': dbus.String(str(service['uuid']).lower(), variant_level=1),
            'Device': dbus.ObjectPath(device.path, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
        }
        _manager().AddObject(service_path, SERVICE_IFACE, service_props, [])
        _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                              [dbus.ObjectPath(service_path), {SERVICE_IFACE: service_props}])
        for c_index, characteristic in enumerate(service.get('characteristics', [])):
            uuid = str(characteristic['uuid']).lower()
            char_path = f'{service_path}/char{0x11 + s_index * 0x10 + c_index * 2:04x}'
            props = {
                'UUID': dbus.String(uuid, variant_level=1),
                'Service': dbus.ObjectPath(service_path, variant_level=1),
                'Value': dbus.Array([], signature='y', variant_level=1),
                'Notifying': dbus.Boolean(False, variant_level=1),
                'Flags': dbus.Array([str(p) for p in characteristic.get('props', [])], signature='s',
                                    variant_level=1),
                'MTU': dbus.UInt16(mtu, variant_level=1),
            }
            _manager().AddObject(char_path, CHAR_IFACE, props, [
                ('StartNotify', '', '', _start_notify),
                ('StopNotify', '', '', ''),
                ('WriteValue', 'aya{sv}', '', _write_value),
            ])
            char = mockobject.objects[char_path]
            char.uuid = uuid
            char.device = device
            link.chars[uuid] = char
            _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                                  [dbus.ObjectPath(char_path), {CHAR_IFACE: props}])
    link.start_watch()
    _changed(device, bluez5.DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})


def _drop_link(device):
    link, device.link = device.link, None
    if link is None:
        return
    link.close()
    for path in sorted((p for p in list(mockobject.objects) if p.startswith(device.path + '/')), reverse=True):
        iface = CHAR_IFACE if '/char' in path else SERVICE_IFACE
        _manager().RemoveObject(path)
        _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), [iface]])
    _changed(device, bluez5.DEVICE_IFACE, {
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
    })


def _disconnect(device):
    if device.link is None:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    try:
        device.link.send({'op': 'disconnect'})
    except OSError:
        pass
    _drop_link(device)


def _start_notify(char):
    link = char.device.link
    if link is None:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    link.ask({'op': 'open-notifications'})
    link.ask({'op': 'subscribe', 'char': char.uuid})
    GLib.idle_add(link._handle_held)
    _changed(char, CHAR_IFACE, {'Notifying': dbus.Boolean(True, variant_level=1)})


def _write_value(char, value, _options):
    link = char.device.link
    if link is None:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    if link.fail_text is not None:
        text, link.fail_text = link.fail_text, None
        raise dbus.exceptions.DBusException(text, name='org.bluez.Error.Failed')
    try:
        link.send({'op': 'write', 'char': char.uuid, 'data': base64.b64encode(bytes(value)).decode()})
    except OSError as error:
        raise dbus.exceptions.DBusException(str(error), name='org.bluez.Error.Failed')

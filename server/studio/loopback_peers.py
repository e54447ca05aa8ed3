"""Who is at the other end of a loopback connection: the user that owns the peer's socket, as
the kernel's socket tables say.

The studio listens on 127.0.0.1, which every user of the machine can reach, while the photos,
the FTP password and the controls belong to the user who runs the studio. A connection that
reaches the server from 127.0.0.1:P is the socket whose own address is 127.0.0.1:P and whose
remote address is the server's; the kernel records which user made it. That one socket is asked
for through NETLINK_SOCK_DIAG (a hash lookup in the kernel, some 10 µs); where netlink cannot
answer, /proc/net/tcp and /proc/net/tcp6 are read instead (milliseconds, more with every socket
on the machine). A socket that is not found has no known owner, nor has one whose program has
already closed it (the kernel reports such sockets as root's): the caller refuses both.
"""

import errno
import ipaddress
import logging
import os
import socket
import struct
import threading

LOG = logging.getLogger(__name__)

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
NLMSG_ERROR = 2
NLMSG_HEADER = struct.Struct("=IHHII")  # length, type, flags, sequence, port id
# inet_diag_req_v2: family, protocol, extensions, padding, states, then the socket's id.
DIAG_REQUEST = struct.Struct("=BBBBI")
# inet_diag_sockid: ports and addresses in network order, then interface and cookie.
SOCKET_ID = struct.Struct("!HH16s16s")
SOCKET_ID_REST = struct.Struct("=III")
NO_COOKIE = 0xFFFFFFFF
ALL_STATES = 0xFFFFFFFF
# inet_diag_msg: family, state, timer, retransmits, the socket's id (48 bytes), expires, read
# queue, write queue, uid, inode.
DIAG_MESSAGE = struct.Struct("=BBBB48sIIIII")
TCP_TIME_WAIT = 6
NETLINK_SECONDS = 1.0


def _packed(host):
    """(address family, 16 address bytes as the kernel's socket id holds them)."""
    address = ipaddress.ip_address(host.split("%", 1)[0])
    if address.version == 4:
        return socket.AF_INET, address.packed + bytes(12)
    return socket.AF_INET6, address.packed


def _address(family, raw):
    """An address as a socket id holds it; an IPv4 address on an IPv6 socket as IPv4."""
    if family == socket.AF_INET:
        return ipaddress.IPv4Address(raw[:4])
    address = ipaddress.IPv6Address(raw)
    return address.ipv4_mapped or address


def _owner_of(state, uid, inode):
    # A socket its program has closed (closing, or in TIME_WAIT) has no inode left, and the
    # kernel then gives its owner as root.
    if state == TCP_TIME_WAIT or inode == 0:
        return None
    return uid


def _proc_address(host, port):
    """host:port as /proc/net/tcp or tcp6 writes it: each 32-bit word of the address in this
    machine's byte order, in hexadecimal."""
    packed = ipaddress.ip_address(host).packed
    words = struct.unpack(f"={len(packed) // 4}I", packed)
    return "".join(f"{word:08X}" for word in words) + f":{port:04X}"


def _proc_forms(host):
    """(table, address text) for each way /proc may list a socket with this address: an IPv4
    address may belong to an IPv6 socket, as ::ffff:a.b.c.d."""
    address = ipaddress.ip_address(host.split("%", 1)[0])
    if address.version == 4:
        return [("/proc/net/tcp", str(address)), ("/proc/net/tcp6", f"::ffff:{address}")]
    if address.ipv4_mapped is not None:
        return [("/proc/net/tcp6", str(address)), ("/proc/net/tcp", str(address.ipv4_mapped))]
    return [("/proc/net/tcp6", str(address))]


class LoopbackPeers:
    """Finds the owner of a loopback connection's other end. Any thread; one lookup at a time
    goes through the netlink socket."""

    def __init__(self):
        self._lock = threading.Lock()
        self._netlink = None
        self._sequence = 0
        self._netlink_works = True
        self.method = self._find_method()

    def close(self):
        with self._lock:
            self._close_netlink()

    def _close_netlink(self):
        if self._netlink is not None:
            self._netlink.close()
            self._netlink = None

    def owner(self, peer, server):
        """The uid that owns the socket at `peer` connected to `server` (each (host, port, ...)
        as getpeername() and getsockname() give them), or None when it is not known."""
        if self._netlink_works:
            found, uid = self._ask_netlink(peer, server)
            if found:
                return uid
        return self._read_proc(peer, server)

    # Netlink.
    def _ask_netlink(self, peer, server):
        """(True, uid or None) when netlink answered, (False, None) when it could not."""
        try:
            family, peer_address = _packed(peer[0])
            server_family, server_address = _packed(server[0])
        except ValueError:
            return True, None
        if family != server_family:
            return True, None
        socket_id = SOCKET_ID.pack(peer[1], server[1], peer_address, server_address) + \
            SOCKET_ID_REST.pack(0, NO_COOKIE, NO_COOKIE)
        body = DIAG_REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, ALL_STATES) + socket_id
        with self._lock:
            try:
                if self._netlink is None:
                    self._netlink = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM,
                                                  NETLINK_SOCK_DIAG)
                    self._netlink.settimeout(NETLINK_SECONDS)
                self._sequence = (self._sequence + 1) & 0xFFFFFFFF
                sequence = self._sequence
                self._netlink.send(NLMSG_HEADER.pack(NLMSG_HEADER.size + len(body),
                                                     SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST,
                                                     sequence, 0) + body)
                wanted = (peer[1], server[1], _address(family, peer_address),
                          _address(family, server_address))
                while True:
                    answer = self._read_answer(sequence, wanted)
                    if answer is not None:
                        return answer
            except socket.timeout:
                # This lookup reads /proc; the next asks a new netlink socket again.
                self._close_netlink()
                return False, None
            except OSError as error:
                self._close_netlink()
                self._netlink_works = False
                LOG.warning(f"the kernel's socket table cannot be asked over netlink ({error}); "
                    "reading /proc/net/tcp instead")
                return False, None

    def _read_answer(self, sequence, wanted):
        """(found, uid) from the answer to `sequence` about the socket `wanted` (its port, the
        remote port and both addresses); None for an answer to an earlier request (one that
        timed out), which is skipped."""
        data = self._netlink.recv(65536)
        offset = 0
        while offset + NLMSG_HEADER.size <= len(data):
            length, kind, _, answered, _ = NLMSG_HEADER.unpack_from(data, offset)
            if length < NLMSG_HEADER.size:
                break
            payload = offset + NLMSG_HEADER.size
            if answered == sequence:
                if kind == NLMSG_ERROR:
                    (code,) = struct.unpack_from("=i", data, payload)
                    if code == -errno.ENOENT:
                        return True, None
                    raise OSError(-code, os.strerror(-code))
                if kind == SOCK_DIAG_BY_FAMILY and payload + DIAG_MESSAGE.size <= len(data):
                    family, state, _, _, found_id, _, _, _, uid, inode = \
                        DIAG_MESSAGE.unpack_from(data, payload)
                    own_port, remote_port, own, remote = SOCKET_ID.unpack_from(found_id)
                    found = (own_port, remote_port, _address(family, own),
                             _address(family, remote))
                    return True, _owner_of(state, uid, inode) if found == wanted else None
            offset += (length + 3) & ~3
        return None

    # /proc.
    def _read_proc(self, peer, server):
        try:
            peer_forms = _proc_forms(peer[0])
            server_forms = dict(_proc_forms(server[0]))
        except ValueError:
            return None
        for table, peer_text in peer_forms:
            if table not in server_forms:
                continue
            local = _proc_address(peer_text, peer[1])
            remote = _proc_address(server_forms[table], server[1])
            try:
                with open(table) as lines:
                    for line in lines:
                        fields = line.split()
                        if len(fields) > 9 and fields[1] == local and fields[2] == remote:
                            return _owner_of(int(fields[3], 16), int(fields[7]),
                                             int(fields[9]))
            except (OSError, ValueError):
                continue
        return None

    # Which of the two works here.
    def _find_method(self):
        """Looks up a connection of this process's own, made for the purpose: "netlink",
        "proc", or None when neither finds it (every connection is then refused)."""
        me = os.geteuid()
        try:
            with socket.socket() as listener:
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                with socket.create_connection(listener.getsockname(), NETLINK_SECONDS):
                    accepted, peer = listener.accept()
                    with accepted:
                        server = accepted.getsockname()
                        found, uid = self._ask_netlink(peer, server)
                        if found and uid == me:
                            return "netlink"
                        self._netlink_works = False
                        if self._read_proc(peer, server) == me:
                            return "proc"
        except OSError as error:
            LOG.warning(f"cannot make a loopback connection to test the socket tables: {error}")
            return None
        LOG.warning("neither netlink nor /proc/net/tcp tells who owns a loopback connection here, so "
            "the studio cannot tell its own user's connections from others' and refuses all")
        return None

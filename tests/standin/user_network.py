"""A small scripted network behind the server stand-in's user protocol
(protocol type 2): this computer and a few others, categories and the user's
view.  ``UserNetwork(standin).install()`` answers the list requests 64, 66, 68
and 70 from the model, applies 72, 74, 76 and 89, logs 83, checks 85's old
password against the stand-in's ``users`` and keeps the new one for later
sign-ins.  Each answer's status can be scripted (``statuses[mt]``); events 80,
81 and 82 go out (Cookie 0) on ``send_event``.  A computer with a
``hardware_id`` is online while a computer of that hardware id is connected,
with the address the stand-in gave it; when such a computer comes online or
goes offline, every other link with a user signed in gets event 80 (with the
address) or 81 for it, as the server tells the users whose view holds it.  ``UserNetwork.from_json`` builds the
model from plain values (the program form's ``--user-network``).  Written
from the message layouts alone, on the stand-in's own codec."""

from __future__ import annotations

import threading
import uuid
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import cvproto as cv

ZERO = uuid.UUID(int=0)


@dataclass
class Computer:
    name: str
    alias: str = ""
    edition: str = ""
    address: Optional[str] = None      # None: offline
    flags: int = 0
    hardware_id: Optional[str] = None  # set: online while a link of that hardware id is up


@dataclass
class UserNetwork:
    standin: object
    computers: Dict[uuid.UUID, Computer] = field(default_factory=dict)
    categories: Dict[uuid.UUID, str] = field(default_factory=dict)
    view: List[Tuple[uuid.UUID, uuid.UUID]] = field(default_factory=list)   # (computer, category)
    statuses: Dict[int, int] = field(default_factory=dict)                   # answer status per request Mt
    log: List[Tuple[int, tuple]] = field(default_factory=list)               # (request Mt, fields)

    def __post_init__(self) -> None:
        self._lock = threading.Lock()

    @classmethod
    def from_json(cls, standin, values: dict) -> "UserNetwork":
        """``{"computers": {GUID: {"name", "alias", "edition", "address",
        "flags", "hardware_id"}}, "categories": {GUID: name}, "view":
        [[computer GUID, category GUID], ...]}``; every key may be left out."""
        net = cls(standin)
        net.computers = {uuid.UUID(i): Computer(**c) for i, c in values.get("computers", {}).items()}
        net.categories = {uuid.UUID(i): n for i, n in values.get("categories", {}).items()}
        net.view = [(uuid.UUID(p), uuid.UUID(c)) for p, c in values.get("view", [])]
        return net

    def install(self) -> "UserNetwork":
        for mt, handler in ((64, self._categories), (66, self._server_computers), (68, self._view),
                            (70, self._presence), (72, self._add_category), (74, self._change_category),
                            (76, self._delete_category), (83, self._wake), (85, self._password),
                            (89, self._set_category)):
            self.standin.set_user_handler(mt, handler)
        self.standin.watch_links(self._link_changed)
        return self

    def requests(self) -> List[int]:
        with self._lock:
            return [mt for mt, _ in self.log]

    def send_event(self, mt: int, computer, address: str = "") -> None:
        self.standin.connection().send(self._event(mt, computer, address))

    @staticmethod
    def _event(mt: int, computer, address: str) -> cv.NetData:
        payload = cv.Writer().guid(ZERO).guid(computer).string(address).getvalue()
        return cv.NetData(pt=cv.PT_USER, mt=mt, payload=payload, cookie=0)

    def _link_changed(self, conn, up: bool) -> None:
        """Presence: a computer of the view came online (80) or went offline
        (81, unless another link of its hardware id is still up)."""
        if conn.hardware_id is None:
            return
        shown = {p for p, _ in self.view}
        for computer_id, computer in list(self.computers.items()):
            if computer.hardware_id != conn.hardware_id or computer_id not in shown:
                continue
            address = self._address(computer)
            if up == (address is None):
                continue
            event = self._event(80, computer_id, address) if up else self._event(81, computer_id, conn.virtual_ip or "")
            for link in self.standin.connections():
                if link is not conn and link.user_name is not None:
                    link.send(event)

    # ---- answers -------------------------------------------------------------

    def _note(self, mt: int, *fields) -> int:
        with self._lock:
            self.log.append((mt, fields))
            return self.statuses.get(mt, 0)

    def _list(self, mt: int, entries, columns=()) -> bytes:
        status = self._note(mt)
        w = cv.Writer().word(status)
        if status != 0:
            return w.word(0).getvalue()
        w.word(len(entries))
        for write in entries:
            write(w)
        for column in columns:
            for text in column:
                w.string(text)
        return w.getvalue()

    def _categories(self, conn, packet) -> bytes:
        items = list(self.categories.items())
        return self._list(64, [lambda w, i=i, n=n: w.guid(i).string(n) for i, n in items])

    def _server_computers(self, conn, packet) -> bytes:
        items = list(self.computers.items())
        return self._list(66, [lambda w, i=i, c=c: w.guid(i).string(c.name).string("").dword(c.flags)
                               for i, c in items],
                          [[c.alias for _, c in items], [c.edition for _, c in items], ["" for _ in items]])

    def _view(self, conn, packet) -> bytes:
        return self._list(68, [lambda w, p=p, c=c: w.guid(p).guid(ZERO).guid(c) for p, c in self.view])

    def _address(self, computer: Computer) -> Optional[str]:
        if computer.hardware_id is None:
            return computer.address
        links = [c for c in self.standin.connections()
                 if c.accepted and c.virtual_ip and c.hardware_id == computer.hardware_id]
        return links[-1].virtual_ip if links else None

    def _presence(self, conn, packet) -> bytes:
        ids = sorted({p for p, _ in self.view if p in self.computers})
        items = [(i, self.computers[i]) for i in ids]

        def entry(w, i, c):
            address = self._address(c)
            w.guid(i).guid(ZERO).string(c.name).dword(cv.ip_to_dword(address) if address else 0xFFFFFFFF)
        return self._list(70, [lambda w, i=i, c=c: entry(w, i, c) for i, c in items],
                          [[c.alias for _, c in items], [c.edition for _, c in items]])

    def _status(self, mt: int, *fields) -> Tuple[int, bytes]:
        status = self._note(mt, *fields)
        return status, cv.Writer().word(status).getvalue()

    def _add_category(self, conn, packet) -> bytes:
        name = cv.Reader(packet.payload).string()
        status, answer = self._status(72, name)
        if status == 0:
            self.categories[uuid.uuid4()] = name
        return answer

    def _change_category(self, conn, packet) -> bytes:
        r = cv.Reader(packet.payload)
        category, name = r.guid(), r.string()
        status, answer = self._status(74, category, name)
        if status == 0 and category in self.categories:
            self.categories[category] = name
        return answer

    def _delete_category(self, conn, packet) -> bytes:
        category = cv.Reader(packet.payload).guid()
        status, answer = self._status(76, category)
        if status == 0:
            self.categories.pop(category, None)
            self.view = [(p, c) for p, c in self.view if c != category]
        return answer

    def _wake(self, conn, packet) -> bytes:
        return self._status(83, cv.Reader(packet.payload).guid())[1]

    def _password(self, conn, packet) -> bytes:
        r = cv.Reader(packet.payload)
        old, new = r.string(), r.string()
        users = dict(self.standin.config.users)
        user = conn.user_name
        if self.statuses.get(85, 0) == 0 and users.get(user, old) != old:
            with self._lock:
                self.log.append((85, (user,)))
            return cv.Writer().word(1).getvalue()
        status, answer = self._status(85, user)
        if status == 0:
            users[user] = new
            self.standin.configure(users=users)
        return answer

    def _set_category(self, conn, packet) -> bytes:
        r = cv.Reader(packet.payload)
        computers = [r.guid() for _ in range(r.word())]
        category = r.guid()
        status, answer = self._status(89, tuple(computers), category)
        if status == 0:
            if category == ZERO:
                self.view = [(p, c) for p, c in self.view if p not in computers]
            else:
                self.view += [(p, category) for p in computers if (p, category) not in self.view]
        return answer

#!/usr/bin/python3
# Seeds proxy lines for the proxies bench without going through the console one write at a time: every password goes
# straight to the session's Secret Service with the entry the console itself makes (its schema name, the attributes
# `service` and `account`, the label "<service> <account>"), many writes in flight on one connection; then the rows
# go into the console's database in one transaction. Run under Debian's python (gi):
#   /usr/bin/python3 bench/seed_proxy_lines.py --db <main database file> --lines 10000 [--in-flight 64] [--rows-only]
# --rows-only writes the rows alone: with no keyring entry a line lists with the blank stored password, so `list_vpc`
# does no keyring reads and the page's own share of the opening is measured in seconds instead of minutes.
# Line n: id bench-n, ip 10.x.y.z from n, port 1000 + n % 60000, user u<n>, password pw-<n>, remark "line n".
import argparse
import sqlite3
import sys
import time

import gi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

SECRETS = 'org.freedesktop.secrets'
SERVICE = 'vornale-vpc'
SCHEMA_NAME = 'com.vornale.console.Credential'
# The in-memory collection: gnome-keyring rewrites the whole file of a stored collection on every write, which
# makes 10,000 writes take hours; searches and secret reads go over every collection alike.
COLLECTION = '/org/freedesktop/secrets/collection/session'


def line(n):
    return {
        'id': f'bench-{n}',
        'ip': f'10.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}',
        'port': str(1000 + (n % 60000)),
        'username': f'u{n}',
        'password': f'pw-{n}',
        'remarks': f'line {n}',
    }


def store_secrets(lines, in_flight):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    # A plain session: the bench's private bus carries made-up passwords only.
    opened = bus.call_sync(SECRETS, '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service', 'OpenSession',
                           GLib.Variant('(sv)', ('plain', GLib.Variant('s', ''))), None, Gio.DBusCallFlags.NONE,
                           -1, None)
    session = opened.unpack()[1]
    loop = GLib.MainLoop()
    state = {'next': 0, 'open': 0, 'done': 0, 'error': None}

    def start_one():
        rec = lines[state['next']]
        state['next'] += 1
        state['open'] += 1
        props = {
            'org.freedesktop.Secret.Item.Label': GLib.Variant('s', f"{SERVICE} {rec['id']}"),
            'org.freedesktop.Secret.Item.Attributes': GLib.Variant(
                'a{ss}', {'xdg:schema': SCHEMA_NAME, 'service': SERVICE, 'account': rec['id']}),
        }
        secret = (session, b'', rec['password'].encode(), 'text/plain')
        bus.call(SECRETS, COLLECTION, 'org.freedesktop.Secret.Collection', 'CreateItem',
                 GLib.Variant('(a{sv}(oayays)b)', (props, secret, False)), None, Gio.DBusCallFlags.NONE, -1, None,
                 finished)

    def finished(source, result):
        state['open'] -= 1
        try:
            source.call_finish(result)
            state['done'] += 1
        except GLib.Error as e:
            state['error'] = state['error'] or e.message
        if state['error'] is None and state['next'] < len(lines):
            start_one()
        elif state['open'] == 0:
            loop.quit()

    for _ in range(min(in_flight, len(lines))):
        start_one()
    if lines:
        loop.run()
    if state['error']:
        sys.exit(f'keyring write failed: {state["error"]}')
    return state['done']


def insert_rows(db_file, lines):
    db = sqlite3.connect(db_file, timeout=30, isolation_level=None)
    db.execute('PRAGMA foreign_keys = ON')
    db.execute('BEGIN IMMEDIATE')
    db.executemany(
        "INSERT INTO qz_vpc (id, ip, port, username, password, remarks) VALUES (?, ?, ?, ?, '', ?)",
        [(r['id'], r['ip'], r['port'], r['username'], r['remarks']) for r in lines],
    )
    db.execute('COMMIT')
    db.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--db', required=True)
    p.add_argument('--lines', type=int, required=True)
    p.add_argument('--first', type=int, default=0)
    p.add_argument('--in-flight', type=int, default=64)
    p.add_argument('--rows-only', action='store_true')
    a = p.parse_args()
    lines = [line(n) for n in range(a.first, a.first + a.lines)]
    t0 = time.monotonic()
    stored = 0 if a.rows_only else store_secrets(lines, a.in_flight)
    t1 = time.monotonic()
    insert_rows(a.db, lines)
    t2 = time.monotonic()
    print(f'{stored} passwords stored in {t1 - t0:.1f} s, {len(lines)} rows in {t2 - t1:.2f} s')


if __name__ == '__main__':
    main()

"""Tests of the desk inside the studio server: templates and shortcuts kept across a restart,
refused with the field and the name, and the preview of a photo of the inbox, through the real
server's HTTP API."""

import datetime
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import desk_photos  # noqa: E402
from studio.desk.store import DeskStore, NameTaken  # noqa: E402
from test_server import RunningServer  # noqa: E402

WRITE = {"X-Korvane-Studio": "1", "Content-Type": "application/json"}


class Store(unittest.TestCase):
    def test_templates_active_and_shortcuts_survive_a_reopen_and_versions_count_changes(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "desk.sqlite3")
        store = DeskStore(path)
        first = store.add_template("Sport", {"city": "Lyon"})
        second = store.add_template("News", {})
        store.set_active(first)
        store.set_shortcuts({"jd": "Jane Doe"})
        store.update_template(first, "Sport", {"city": "Lyon"})  # same fields: same version
        store.update_template(second, "News desk", {"city": "Nice"})
        with self.assertRaises(NameTaken):
            store.add_template("Sport", {})
        store.close()

        store = DeskStore(path)
        self.addCleanup(store.close)
        self.assertEqual([(t["name"], t["fields"], t["version"]) for t in store.templates()],
                         [("News desk", {"city": "Nice"}, 2), ("Sport", {"city": "Lyon"}, 1)])
        self.assertEqual(store.active(), first)
        self.assertEqual(store.shortcuts(), {"jd": "Jane Doe"})
        store.remove_template(first)
        self.assertIsNone(store.active())
        with self.assertRaises(KeyError):
            store.set_active(first)


class DeskRoutes(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="desk-routes-")
        self.addCleanup(self.folder.cleanup)
        self.env = {"XDG_DATA_HOME": os.path.join(self.folder.name, "data"),
                    "KORVANE_CONFIG_DIR": os.path.join(self.folder.name, "config"),
                    "KORVANE_INBOX": os.path.join(self.folder.name, "inbox")}
        self.server = RunningServer(self, env=self.env)

    def call(self, method, path, body=None):
        response, data = self.server.request(method, path,
                                             None if body is None else json.dumps(body), WRITE)
        return response.status, json.loads(data)

    def test_templates_are_checked_kept_and_previewed_on_a_photo(self):
        status, answer = self.call("POST", "/api/desk/templates",
                                   {"name": "Sport", "fields": {"headline": "{date} {teams}"}})
        self.assertEqual(status, 400)
        self.assertIn("Headline: unknown variable {teams}", answer["error"])

        self.assertEqual(self.call("POST", "/api/desk/shortcuts",
                                   {"shortcuts": {"jd": "Jane Doe"}})[0], 200)
        big = "long caption 😀 " * 4000  # 64 KB and more, kept as written
        fields = {"creator": "=jd", "headline": "{camera} at {time}, #{seq:3}",
                  "description": big, "keywords": "a; b"}
        status, template = self.call("POST", "/api/desk/templates",
                                     {"name": "Sport ‮ «1»", "fields": fields})
        self.assertEqual(status, 201, template)
        self.assertEqual(template["fields"], fields)
        url = f"/api/desk/templates/{template['id']}"
        self.assertEqual(self.call("POST", url, {"action": "activate"})[1]["active"],
                         template["id"])

        status, answer = self.call("POST", "/api/desk/shortcuts", {"shortcuts": {}})
        self.assertEqual(status, 400)
        self.assertIn("template “Sport ‮ «1»”, Creator: unknown shortcut =jd", answer["error"])
        status, answer = self.call("POST", url, {"changes": {"fields": {"city": "a\x00"}}})
        self.assertEqual((status, answer["error"][:24]), (400, "City: holds the control "))

        day = datetime.date.today().strftime("%Y-%m-%d")
        os.makedirs(os.path.join(self.env["KORVANE_INBOX"], day), exist_ok=True)
        desk_photos.write_jpeg(os.path.join(self.env["KORVANE_INBOX"], day, "A.JPG"))
        desk_photos.write_jpeg(os.path.join(self.env["KORVANE_INBOX"], day, "B.JPG"),
                               model="Korvane K2", taken="2026:12:17 09:30:00")
        os.utime(os.path.join(self.env["KORVANE_INBOX"], day, "A.JPG"), (1, 1))  # landed first
        status, answer = self.call("POST", "/api/desk/preview", {
            "template": template["id"], "day": day, "name": "B.JPG",
            "overrides": {"caption": "Goal!", "flag": "reject"},
            "path_template": "{camera}/{seq:4}"})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["values"], {"creator": "Jane Doe", "description": "Goal!",
                                            "headline": "Korvane K2 at 09:30:00, #002",
                                            "keywords": ["a", "b"]})
        self.assertEqual((answer["rating"], answer["path"]), (-1, "Korvane K2/0002.JPG"))

        status, answer = self.call("POST", "/api/desk/preview", {
            "template": {"fields": {"headline": "{filename} {source}"}}, "day": day,
            "name": "A.JPG"})
        self.assertEqual((status, answer["values"]), (200, {"headline": "A.JPG "}))
        status, answer = self.call("POST", "/api/desk/preview", {
            "template": {"fields": {"country_code": "{camera}"}}, "day": day, "name": "A.JPG"})
        self.assertEqual(status, 200)
        self.assertIn("Country code: expected three capital letters", answer["error"])
        for name in ("../A.JPG", "missing.jpg", ".hidden"):
            with self.subTest(name=name):
                self.assertEqual(self.call("POST", "/api/desk/preview", {
                    "template": template["id"], "day": day, "name": name})[0], 404)

        self.server.stop()
        self.server = RunningServer(self, env=self.env)
        status, overview = self.call("GET", "/api/desk")
        self.assertEqual(status, 200)
        self.assertEqual(overview["active"], template["id"])
        self.assertEqual(overview["templates"][0]["fields"]["description"], big)
        self.assertEqual(overview["shortcuts"], {"jd": "Jane Doe"})
        self.assertEqual(len(overview["fields"]), 18)


if __name__ == "__main__":
    unittest.main()

"""A Windows Installer package's tables as the built .msi holds them, read
with msitools' msiinfo: shared by the table test and the package's Wine test."""
import subprocess


class Package:
    """An .msi and its tables, read with msiinfo."""

    def __init__(self, path):
        self.path = path

    def table(self, name):
        out = subprocess.run(["msiinfo", "export", self.path, name], capture_output=True, text=True,
                             check=True).stdout
        lines = out.split("\r\n") if "\r\n" in out else out.split("\n")
        columns = lines[0].split("\t")
        # Lines 2 and 3 hold the column types and the table's keys.
        return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]

    def rows(self, table, key_column, key):
        return [row for row in self.table(table) if row[key_column] == key]

    def property(self, name):
        rows = self.rows("Property", "Property", name)
        return rows[0]["Value"] if len(rows) == 1 else None

    def sequence(self):
        return {row["Action"]: (int(row["Sequence"]), row["Condition"]) for row in self.table("InstallExecuteSequence")}

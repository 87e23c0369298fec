#!/usr/bin/python3
"""A log's database table read back into a real LibreOffice Calc, as docs/database.md shows a user.

    database_test.py --oxt build/korvane.oxt --source . CASE

Runs as calc_test.py does (a throwaway profile, an unprivileged user when run as root, status 77 when
the office is missing unless KORVANE_REQUIRE_CALC=1). The PostgreSQL case starts a throwaway server of
its own (tests/support/pgserver.sh) and needs the office's PostgreSQL driver (Debian:
libreoffice-sdbc-postgresql); without the server or the driver it is skipped, unless
KORVANE_REQUIRE_POSTGRES=1. The window runs under Xvfb, and is kept as a picture for the page.
"""
import math
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calc_test as t  # noqa: E402
from calc_test import Failure, check, note  # noqa: E402,F401

# The office's PostgreSQL driver, registered by its package in the office's own tree.
PG_DRIVER = "/usr/lib/libreoffice/program/libpostgresql-sdbclo.so"
# The database front end's file format, without which no database file is stored.
BASE = "/usr/lib/libreoffice/program/libdbaxmllo.so"
# A station's readings, one a second, and another station's beside them in the same table.
READINGS = 40


def weight(k):
    return round(250 + 12 * math.sin(k / 5.0), 1)


class Server:
    """A throwaway PostgreSQL server (tests/support/pgserver.sh), removed at the end."""

    def __init__(self, source):
        self.script = os.path.join(source, "tests", "support", "pgserver.sh")
        run = subprocess.run([self.script, "init", str(os.getpid())], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120)
        if run.returncode == 77:
            raise Missing(run.stderr.decode(errors="replace").strip())
        check(run.returncode == 0, "the PostgreSQL server did not start: %s" % run.stderr.decode(errors="replace"))
        self.dir = run.stdout.decode().strip()

    def sql(self, query):
        run = subprocess.run([self.script, "sql", self.dir, query], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=60)
        check(run.returncode == 0, "%s: %s" % (query, run.stderr.decode(errors="replace")))
        return run.stdout.decode()

    def destroy(self):
        subprocess.run([self.script, "destroy", self.dir], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


class Missing(Exception):
    pass


def fill(server):
    """The table as `xlsheet --db` makes it for a log of A2=Weight, and two stations' rows."""
    server.sql('CREATE TABLE scale (station text NOT NULL, run text NOT NULL, seq bigint NOT NULL, '
               'time timestamp with time zone, ms bigint, "Weight" double precision, UNIQUE (station, run, seq))')
    values = []
    for station, shift in (("bench-3", 0), ("bench-4", 40)):
        for k in range(READINGS):
            values.append("('%s', '2027-01-03T09:00:00Z', %d, timestamptz '2027-01-03 09:00:00+00' + interval '%d s', "
                          "%d, %r)" % (station, k + 1, k, k * 1000, weight(k + shift) - shift))
    server.sql("INSERT INTO scale VALUES " + ", ".join(values))


def register(office, name, url, path):
    """A data source as File > New > Database > Connect to an existing database > PostgreSQL makes it:
    a database file holding the connection, registered under a name."""
    context = office.smgr.createInstanceWithContext("com.sun.star.sdb.DatabaseContext", office.ctx)
    source = context.createInstance()
    source.URL = url
    source.DatabaseDocument.storeAsURL(office.uno.systemPathToFileUrl(path), ())
    context.registerObject(name, source)
    return source


def import_query(office, sheet, at, database, query):
    """Data > ... the query's rows into the sheet at `at`, with their header: what dragging a query from
    the data sources onto a sheet does."""
    import uno
    descriptor = (office.prop("DatabaseName", database),
                  office.prop("SourceType", uno.Enum("com.sun.star.sheet.DataImportMode", "SQL")),
                  office.prop("SourceObject", query),
                  office.prop("IsNative", True))
    sheet.getCellRangeByName(at).doImport(descriptor)


def case_postgres_chart(args, work):
    """A station's readings from a PostgreSQL table into a sheet through the office's PostgreSQL
    driver, and a chart of them: the times come as the office's dates and times, the weights as
    numbers, in the order of seq, and only that station's."""
    missing = [] if os.path.exists(PG_DRIVER) else ["the office's PostgreSQL driver (libreoffice-sdbc-postgresql)"]
    if not os.path.exists(BASE):
        missing.append("the office's database front end (libreoffice-base)")
    try:
        server = Server(args.source) if not missing else None
    except Missing as e:
        missing.append(str(e))
    if missing:
        required = os.environ.get("KORVANE_REQUIRE_POSTGRES") == "1"
        note("%s: missing %s" % ("FAIL" if required else "SKIP", ", ".join(missing)))
        sys.exit(1 if required else t.SKIP)
    try:
        fill(server)
        profile = t.Profile(work, args.oxt)
        office = t.Office(profile, headless=False)
        try:
            register(office, "korvane", "sdbc:postgresql:host=%s dbname=korvane user=postgres" % server.dir,
                     os.path.join(work, "korvane.odb"))
            doc = office.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, ())
            show(office, doc)
            sheet = doc.Sheets.getByIndex(0)
            # The office's PostgreSQL driver hands timestamps over as texts: the chart's x axis is
            # the log's ms, in seconds.
            import_query(office, sheet, "A1", "korvane",
                         'SELECT "time", "ms" / 1000.0 AS "s", "Weight" FROM scale '
                         "WHERE station = 'bench-3' ORDER BY seq")
            rows = sheet.getCellRangeByName("A1:C%d" % (READINGS + 2)).getDataArray()
            note("imported: %r ... %r" % (rows[:3], rows[-3:]))
            check(rows[0] == ("time", "s", "Weight"), "the header: %r" % (rows[0],))
            check(rows[READINGS + 1] == ("", "", ""), "more rows than the station's: %r" % (rows[READINGS + 1],))
            check([r[2] for r in rows[1:READINGS + 1]] == [weight(k) for k in range(READINGS)],
                  "the weights: %r" % ([r[2] for r in rows[1:]],))
            check([r[1] for r in rows[1:READINGS + 1]] == [float(k) for k in range(READINGS)],
                  "the seconds: %r" % ([r[1] for r in rows[1:]],))
            check([r[0] for r in rows[1:READINGS + 1]] == ["2027-01-03 09:00:%02d+00" % k for k in range(READINGS)],
                  "the times: %r" % ([r[0] for r in rows[1:4]],))
            add_chart(doc, sheet, READINGS)
            shown = [tuple(s.getValues().getData()) for s in
                     sheet.getCharts().getByIndex(0).getEmbeddedObject().getUsedData().getDataSequences()]
            check(shown == [tuple(float(k) for k in range(READINGS)), tuple(weight(k) for k in range(READINGS))],
                  "the chart shows %r" % (shown,))
            columns = sheet.getColumns()
            columns.getByIndex(0).Width = 5000
            # View > Data Sources: the database and its table above the sheet, as the user finds them.
            dispatcher = office.smgr.createInstanceWithContext("com.sun.star.frame.DispatchHelper", office.ctx)
            dispatcher.executeDispatch(doc.getCurrentController().getFrame(), ".uno:ViewDataSourceBrowser", "", 0, ())
            time.sleep(1)
            recorder.window_picture(doc, os.path.join(work, "calc-database-chart.png"), 1000, 700)
            doc.close(True)
            recorder.end_office(office)
        finally:
            office.kill()
    finally:
        server.destroy()


def show(office, doc):
    recorder.show(office, doc)


def add_chart(doc, sheet, count):
    """Insert > Chart over the seconds and the weights: an XY chart, lines only."""
    from com.sun.star.awt import Rectangle
    from com.sun.star.table import CellRangeAddress
    r = Rectangle()
    r.X, r.Y, r.Width, r.Height = 9500, 200, 13000, 8500
    a = CellRangeAddress()
    a.Sheet, a.StartColumn, a.StartRow, a.EndColumn, a.EndRow = 0, 1, 0, 2, count
    sheet.getCharts().addNewByName("readings", r, (a,), True, False)
    chart = sheet.getCharts().getByName("readings").getEmbeddedObject()
    chart.setDiagram(chart.createInstance("com.sun.star.chart.XYDiagram"))
    chart.getDiagram().Lines = True
    chart.getDiagram().SymbolType = -3  # com.sun.star.chart.ChartSymbolType.NONE
    chart.HasLegend = False
    chart.HasMainTitle = True
    chart.getTitle().String = "bench-3: Weight"


# Beside this file in the tree; under src/tests/calc in the prepared work directory.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "src", "tests", "calc"))
import recorder_test as recorder  # noqa: E402

CASES = {"postgres-chart": case_postgres_chart}
NEEDS_DISPLAY = {"postgres-chart"}

if __name__ == "__main__":
    sys.exit(t.main(CASES, NEEDS_DISPLAY, __file__, files=("tests/support/pgserver.sh", "tests/calc/recorder_test.py")))

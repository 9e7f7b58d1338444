<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>QWidget</name>
    <message>
        <source>probe</source>
        <translation>Deutsch</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>CVAuthQt::AuthDialog</name>
    <message>
        <source>applications.logon.title.signin</source>
        <translation>Anmelden</translation>
    </message>
</context>
</TS>

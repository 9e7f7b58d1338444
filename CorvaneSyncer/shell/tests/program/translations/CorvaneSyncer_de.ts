<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>CorvaneSyncer::ConfirmationDialog</name>
    <message>
        <source>confirm.button.SKIP_DELETE_SERVER</source>
        <translation>Überspringen</translation>
    </message>
</context>
</TS>

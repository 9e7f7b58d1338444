<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>QWidget</name>
    <message>
        <source>probe</source>
        <translation>Chinese</translation>
    </message>
</context>
</TS>

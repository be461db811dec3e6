import "./styles.css";
import { startInterface } from "./boot";

startInterface();
